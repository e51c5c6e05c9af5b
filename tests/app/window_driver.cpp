/*
 * Drives Qt windows from inside a test's own thread. Lookups walk a window's child widgets and
 * report a miss as a test failure plus null. An action that opens a modal window blocks until the
 * window closes, so a timer firing in the nested event loop passes that window to a callback. The
 * file dialog helpers are meant to run as such callbacks, and both ways of choosing end in the
 * same button press.
 */
#include "window_driver.h"

#include <QAccessible>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <iostream>

// Takes the first child whose whole text matches once '&' is removed: "&Save" is found as "Save",
// but "Save as" is not.
QAbstractButton* button_with_text(QWidget* window, const QString& text)
{
    for (auto* button : window->findChildren<QAbstractButton*>())
        if (shown_words(button->text()) == text) return button;
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
}

QString accessible_name(QWidget* widget)
{
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible ? accessible->text(QAccessible::Name) : QString();
}

QLineEdit* field_named(QWidget* window, const QString& name)
{
    for (auto* edit : window->findChildren<QLineEdit*>())
        if (accessible_name(edit) == name) return edit;
    ADD_FAILURE() << "no field named " << name.toStdString();
    return nullptr;
}

std::ostream& operator<<(std::ostream& out, const SeenBox& box)
{
    return out << "{icon " << box.icon << ", \"" << box.title.toStdString() << "\", \""
               << box.text.toStdString() << "\", wait cursor " << box.wait_cursor_shown << '}';
}

void answer_modals(const std::function<void()>& action, const std::function<void(QWidget*)>& answer)
{
    QTimer poll;
    poll.setInterval(5);
    bool answering = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        // An answer may itself run the event loop, as press_accept does while waiting, and the
        // timer then fires again with the same window still open. The flag keeps that window from
        // being answered twice.
        if (answering || !modal || !modal->isVisible()) return;
        answering = true;
        answer(modal);
        answering = false;
    });
    poll.start();
    action();
}

std::vector<SeenBox> boxes_shown_by(const std::function<void()>& action)
{
    std::vector<SeenBox> seen;
    answer_modals(action, [&seen](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box) {
            ADD_FAILURE() << "unexpected modal window " << modal->windowTitle().toStdString();
            // Without closing it, the action would stay blocked in the window's event loop.
            modal->close();
            return;
        }
        seen.push_back({box->icon(), box->windowTitle(), box->text(),
                        QGuiApplication::overrideCursor() != nullptr});
        box->button(QMessageBox::Ok)->click();
    });
    return seen;
}

void answer_modal(const std::function<void()>& action, const std::function<void(QWidget*)>& answer)
{
    int answered = 0;
    answer_modals(action, [&](QWidget* modal) {
        if (answered++ == 0) {
            answer(modal);
        } else {
            ADD_FAILURE() << "unexpected modal window " << modal->windowTitle().toStdString();
            modal->close();
        }
    });
    // Also catches an action that opened no window, where the callback never ran.
    EXPECT_EQ(answered, 1);
}

namespace {

QAbstractButton* accept_button(QWidget* dialog)
{
    auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    return buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;  // "Open" or "Choose"
}

}  // namespace

// The dialog enables its button once it has looked at what was typed or where it went.
void press_accept(QWidget* dialog)
{
    QAbstractButton* button = accept_button(dialog);
    ASSERT_NE(button, nullptr);
    // Waiting processes events, which lets the dialog catch up; after a timeout the click on a
    // disabled button does nothing.
    EXPECT_TRUE(QTest::qWaitFor([button] { return button->isEnabled(); }));
    button->click();
}

void choose_files(QWidget* dialog, const QString& folder, const QStringList& names)
{
    auto* file_dialog = qobject_cast<QFileDialog*>(dialog);
    ASSERT_NE(file_dialog, nullptr);
    file_dialog->setDirectory(folder);
    auto* name_edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name_edit, nullptr);
    // One name goes in bare; several are each quoted and separated by spaces, so a.png and b.png
    // become "a.png" "b.png".
    name_edit->setText(names.size() == 1 ? names.first() : '"' + names.join(QStringLiteral("\" \"")) + '"');
    press_accept(dialog);
}

void choose_folder(QWidget* dialog, const QString& folder)
{
    auto* file_dialog = qobject_cast<QFileDialog*>(dialog);
    ASSERT_NE(file_dialog, nullptr);
    file_dialog->setDirectory(folder);
    press_accept(dialog);
}

bool drop_onto(QWidget* window, const QList<QUrl>& urls)
{
    QMimeData mime;
    mime.setUrls(urls);
    const QPointF at(window->width() / 2.0, window->height() / 2.0);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    // A window that refuses the drag gets no drop event.
    if (!enter.isAccepted()) return false;
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &drop);
    return drop.isAccepted();
}

void cancel_dialog(QWidget* dialog) { qobject_cast<QDialog*>(dialog)->reject(); }

StderrCapture::StderrCapture()
    : original(std::cerr.rdbuf(captured.rdbuf()))
{
}

// Runs before the members are destroyed, so std::cerr never points at a dead buffer. Nested
// captures must end in reverse order.
StderrCapture::~StderrCapture() { std::cerr.rdbuf(original); }
