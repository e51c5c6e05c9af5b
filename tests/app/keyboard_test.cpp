// The main window from the keyboard: Alt mnemonics that keep the visible words and the names
// screen readers announce, Enter or Space on a focused button, Enter in a field to run a batch,
// and Alt keys that type nothing.
#include "support/shown_app.h"
#include "window_driver.h"

#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include <gtest/gtest.h>

namespace {

const SeenBox no_files{QMessageBox::Warning, "No files", "Please select one or more photos first.", false};

}  // namespace

TEST(Keyboard, MnemonicsKeepTheWordsAndTheNames)
{
    ShownApp shown;
    QWidget* window = shown.window();
    struct Mnemonic {
        QString words;
        QKeySequence keys;
    };
    const Mnemonic buttons[] = {{"Select Photos...", QKeySequence(Qt::ALT | Qt::Key_S)},
                                {"Browse...", QKeySequence(Qt::ALT | Qt::Key_B)},
                                {"Resize Photos", QKeySequence(Qt::ALT | Qt::Key_R)}};
    for (const Mnemonic& expected : buttons) {
        SCOPED_TRACE(expected.words.toStdString());
        QAbstractButton* button = button_with_text(window, expected.words);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(QKeySequence::mnemonic(button->text()), expected.keys);
        EXPECT_EQ(accessible_name(button), expected.words);
    }
    QMenu* help = shown.app.root->menuBar()->actions().value(0)->menu();
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(QKeySequence::mnemonic(help->title()), QKeySequence(Qt::ALT | Qt::Key_H));
    EXPECT_EQ(shown_words(help->title()), "Help");
    EXPECT_EQ(help->accessibleName(), "Help");

    // Alt+R presses "Resize Photos" (which, with nothing selected, only warns).
    ASSERT_TRUE(shown.activate());
    bool pressed = false;
    QObject::connect(button_with_text(window, "Resize Photos"), &QAbstractButton::clicked, [&] { pressed = true; });
    const std::vector<SeenBox> boxes = boxes_shown_by([&] {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_R, Qt::AltModifier);
        EXPECT_TRUE(QTest::qWaitFor([&] { return pressed; }));
    });
    EXPECT_EQ(boxes, std::vector<SeenBox>({no_files}));
}

TEST(Keyboard, EnterOrSpacePressesTheFocusedButton)
{
    ShownApp shown;
    QWidget* window = shown.window();
    ASSERT_TRUE(shown.activate());
    const struct {
        const char* what;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } keys[] = {{"Enter", Qt::Key_Return, Qt::NoModifier},
                {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier},
                {"Space", Qt::Key_Space, Qt::NoModifier}};
    for (const char* name : {"Select Photos...", "Browse...", "Resize Photos"}) {
        QAbstractButton* button = button_with_text(window, name);
        ASSERT_NE(button, nullptr);
        int pressed = 0;
        const QMetaObject::Connection counting =
            QObject::connect(button, &QAbstractButton::clicked, [&] { ++pressed; });
        for (const auto& key : keys) {
            SCOPED_TRACE(std::string(name) + ", " + key.what);
            button->setFocus();
            const int before = pressed;
            // Each button opens something modal: a chooser, or the warning that nothing is selected.
            answer_modal([&] { QTest::keyClick(button, key.key, key.modifiers); }, [](QWidget* modal) {
                if (auto* box = qobject_cast<QMessageBox*>(modal))
                    box->button(QMessageBox::Ok)->click();
                else
                    cancel_dialog(modal);
            });
            EXPECT_EQ(pressed, before + 1);
        }
        QObject::disconnect(counting);
    }
}

TEST(Keyboard, EnterInEitherFieldRunsABatch)
{
    ShownApp shown;
    for (const char* name : {"Custom:", "Output folder:"}) {
        SCOPED_TRACE(name);
        QLineEdit* field = field_named(shown.window(), name);
        field->setFocus();
        EXPECT_EQ(boxes_shown_by([&] { QTest::keyClick(field, Qt::Key_Return); }), std::vector<SeenBox>({no_files}));
    }
}

TEST(Keyboard, AltKeysTypeNothingIntoAField)
{
    ShownApp shown;
    QWidget* window = shown.window();
    ASSERT_TRUE(shown.activate());
    QLineEdit* custom = field_named(window, "Custom:");
    custom->setFocus();

    // Alt+H opens the Help menu instead.
    QTest::keyClick(custom, Qt::Key_H, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }));
    if (QWidget* menu = QApplication::activePopupWidget()) menu->close();
    // A key that is no mnemonic does nothing at all.
    custom->setFocus();
    QTest::keyClick(custom, Qt::Key_X, Qt::AltModifier);
    EXPECT_EQ(custom->text(), "1200");
    EXPECT_EQ(shown.app.custom_var.value(), "1200");
    // Typing goes on as before.
    QTest::keyClicks(custom, "5");
    EXPECT_EQ(shown.app.custom_var.value(), "12005");
}
