// The main window: its first look, the two choosers, the size controls, the layout's growth
// and keyboard order, all driven through the real widgets and Qt's own dialogs.
#include "photo_files.h"
#include "support/shown_app.h"
#include "window_driver.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QListView>
#include <QMenuBar>
#include <QRadioButton>
#include <QScrollArea>
#include <QScopeGuard>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace {

const QColor grey(QStringLiteral("gray"));

QLabel* label_with_text(QWidget* window, const QString& text)
{
    for (auto* label : window->findChildren<QLabel*>())
        if (label->text() == text) return label;
    ADD_FAILURE() << "no label " << text.toStdString();
    return nullptr;
}

QStringList radio_texts(QWidget* window, bool checked_only)
{
    QStringList texts;
    for (auto* radio : window->findChildren<QRadioButton*>())
        if (!checked_only || radio->isChecked()) texts << radio->text();
    return texts;
}

// The names the file dialog lists in its current folder, once it lists `expected` many.
QStringList listed_names(QWidget* dialog, int expected)
{
    auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
    if (!view) return {};
    QAbstractItemModel* model = view->model();
    (void)QTest::qWaitFor([&] { return model->rowCount(view->rootIndex()) == expected; });
    QStringList names;
    for (int row = 0; row < model->rowCount(view->rootIndex()); ++row)
        names << model->index(row, 0, view->rootIndex()).data().toString();
    names.sort();
    return names;
}

}  // namespace

TEST(MainWindow, StartsWithNothingChosen)
{
    ShownApp shown;
    KestrovaApp& app = shown.app;
    EXPECT_EQ(app.root->windowTitle(), "Kestrova");
    // The form is taller than this; the window keeps its size and scrolls the form instead.
    EXPECT_EQ(app.root->size(), QSize(480, 320));

    EXPECT_TRUE(app.selected_files.isEmpty());
    EXPECT_EQ(app.file_label->text(), "No files selected");
    EXPECT_EQ(app.file_label->palette().color(QPalette::WindowText), grey);

    EXPECT_EQ(radio_texts(shown.window(), false),
              QStringList({"Hero / Large (1920px)", "Content / Medium (1200px)",
                           "Thumbnail / Small (600px)", "Social Share (1200px)", "Custom (see below)"}));
    EXPECT_EQ(radio_texts(shown.window(), true), QStringList({"Content / Medium (1200px)"}));
    EXPECT_EQ(app.size_var.value(), "Content / Medium");
    EXPECT_EQ(app.get_max_dimension(), 1200);

    // Fields are found by the names a screen reader announces, taken from their labels.
    EXPECT_EQ(field_named(shown.window(), "Custom:")->text(), "1200");
    EXPECT_EQ(app.custom_var.value(), "1200");
    // An empty folder field says in grey what it stands for; its text stays empty.
    QLineEdit* folder_field = field_named(shown.window(), "Output folder:");
    EXPECT_EQ(folder_field->text(), "");
    EXPECT_EQ(folder_field->placeholderText(), "web_resized beside the first photo");
    EXPECT_EQ(app.output_var.value(), "");

    QLabel* heading = label_with_text(shown.window(), "Resize iPhone photos for web");
    EXPECT_TRUE(heading->font().bold());
    EXPECT_EQ(heading->font().pointSize(), 14);

    const QList<QAction*> menus = app.root->menuBar()->actions();
    ASSERT_EQ(menus.size(), 1);
    EXPECT_EQ(shown_words(menus[0]->text()), "Help");
    ASSERT_EQ(menus[0]->menu()->actions().size(), 1);
    EXPECT_EQ(menus[0]->menu()->actions()[0]->text(), "About...");
}

TEST(MainWindow, SelectingPhotosThenCancellingEmptiesTheSelection)
{
    QTemporaryDir dir;
    // Phones write capitals; the "Images" filter must list them as well as lower case, and
    // cameras' HEIF under its other names.
    for (const char* name : {"IMG_0001.HEIC", "IMG_0002.JPG", "IMG_0003.png", "DSC00004.HIF", "IMG_0005.heif"})
        write_photo(dir.filePath(name), 8, 8);
    write_not_a_photo(dir.filePath("notes.txt"));

    ShownApp shown;
    KestrovaApp& app = shown.app;
    QStringList listed;
    answer_modal([&] { button_with_text(shown.window(), "Select Photos...")->click(); },
                 [&](QWidget* modal) {
                     auto* dialog = qobject_cast<QFileDialog*>(modal);
                     ASSERT_NE(dialog, nullptr);
                     EXPECT_EQ(dialog->windowTitle(), "Select iPhone photos");
                     EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
                     QStringList filter_names;
                     for (const QString& filter : dialog->nameFilters())
                         filter_names << filter.section(QStringLiteral(" ("), 0, 0);
                     EXPECT_EQ(filter_names, QStringList({"Images", "JPEG", "PNG", "HEIC", "All files"}));
#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
                     // Dropped folders take more kinds than these; the dialog's filters stay.
                     EXPECT_EQ(dialog->nameFilters(),
                               QStringList({"Images (*.jpg *.jpeg *.png *.heic *.heif *.hif *.JPG *.JPEG *.PNG "
                                            "*.HEIC *.HEIF *.HIF)",
                                            "JPEG (*.jpg *.jpeg *.JPG *.JPEG)", "PNG (*.png *.PNG)",
                                            "HEIC (*.heic *.heif *.hif *.HEIC *.HEIF *.HIF)", "All files (*)"}));
#endif
                     EXPECT_EQ(dialog->selectedNameFilter(), dialog->nameFilters().first());
                     dialog->setDirectory(dir.path());
                     listed = listed_names(dialog, 5);
                     choose_files(dialog, dir.path(), {"IMG_0002.JPG", "IMG_0001.HEIC", "IMG_0003.png"});
                 });
    EXPECT_EQ(listed, QStringList({"DSC00004.HIF", "IMG_0001.HEIC", "IMG_0002.JPG", "IMG_0003.png", "IMG_0005.heif"}));
    EXPECT_EQ(app.selected_files, QStringList({dir.filePath("IMG_0002.JPG"), dir.filePath("IMG_0001.HEIC"),
                                               dir.filePath("IMG_0003.png")}));
    EXPECT_EQ(app.file_label->text(), "3 file(s) selected");
    EXPECT_EQ(app.file_label->palette().color(QPalette::WindowText),
              app.root->palette().color(QPalette::WindowText));

    // "HEIC" lists HEIF under each of its names.
    answer_modal([&] { button_with_text(shown.window(), "Select Photos...")->click(); }, [&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        dialog->selectNameFilter(dialog->nameFilters()[3]);
        listed = listed_names(dialog, 3);
        cancel_dialog(dialog);
    });
    EXPECT_EQ(listed, QStringList({"DSC00004.HIF", "IMG_0001.HEIC", "IMG_0005.heif"}));
    EXPECT_TRUE(app.selected_files.isEmpty());
    EXPECT_EQ(app.file_label->text(), "No files selected");
    EXPECT_EQ(app.file_label->palette().color(QPalette::WindowText), grey);
}

TEST(MainWindow, BrowsingSetsTheFolderAndCancellingKeepsIt)
{
    QTemporaryDir dir;
    ShownApp shown;
    KestrovaApp& app = shown.app;
    QLineEdit* folder_field = field_named(shown.window(), "Output folder:");
    QTest::keyClicks(folder_field, "typed by hand");

    answer_modal([&] { button_with_text(shown.window(), "Browse...")->click(); }, [&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "Choose output folder");
        EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
        cancel_dialog(dialog);
    });
    EXPECT_EQ(app.output_var.value(), "typed by hand");

    answer_modal([&] { button_with_text(shown.window(), "Browse...")->click(); },
                 [&](QWidget* dialog) { choose_folder(dialog, dir.path()); });
    EXPECT_EQ(app.output_var.value(), dir.path());
    EXPECT_EQ(folder_field->text(), dir.path());
}

TEST(MainWindow, SizeControlsAndTheirValuesFollowEachOther)
{
    ShownApp shown;
    KestrovaApp& app = shown.app;
    QLineEdit* custom_field = field_named(shown.window(), "Custom:");

    // The custom field stays editable whichever button is on, and counts only under "Custom".
    button_with_text(shown.window(), "Hero / Large (1920px)")->click();
    custom_field->selectAll();
    QTest::keyClicks(custom_field, "800");
    EXPECT_EQ(app.custom_var.value(), "800");
    EXPECT_EQ(app.size_var.value(), "Hero / Large");
    EXPECT_EQ(app.get_max_dimension(), 1920);
    button_with_text(shown.window(), "Custom (see below)")->click();
    EXPECT_EQ(app.size_var.value(), "Custom");
    EXPECT_EQ(app.get_max_dimension(), 800);

    // Values set from code show in the controls.
    app.custom_var = QStringLiteral("640");
    EXPECT_EQ(custom_field->text(), "640");
    app.output_var = QStringLiteral("/some/where");
    EXPECT_EQ(field_named(shown.window(), "Output folder:")->text(), "/some/where");
    app.size_var = QStringLiteral("Thumbnail / Small");
    EXPECT_EQ(radio_texts(shown.window(), true), QStringList({"Thumbnail / Small (600px)"}));
    app.size_var = QStringLiteral("no such preset");
    EXPECT_EQ(radio_texts(shown.window(), true), QStringList());
    EXPECT_EQ(app.get_max_dimension(), 1200);
}

TEST(MainWindow, WideningTheWindowWidensOnlyTheFolderField)
{
    ShownApp shown;
    QWidget* window = shown.window();
    QLineEdit* folder_field = field_named(window, "Output folder:");
    QLabel* heading = label_with_text(window, "Resize iPhone photos for web");
    QAbstractButton* resize_button = button_with_text(window, "Resize Photos");
    QWidget* form = heading->parentWidget();

    // Tall enough for the whole form, so that no scroll bar comes or goes with the widening.
    window->resize(window->width(), window->height() + 300);
    (void)QTest::qWaitFor([&] { return form->height() >= form->sizeHint().height(); });

    QList<QWidget*> others;
    for (auto* widget : form->findChildren<QWidget*>())
        if (widget != folder_field && !folder_field->isAncestorOf(widget)) others << widget;
    QList<int> widths_before;
    for (auto* widget : others) widths_before << widget->width();
    const int field_before = folder_field->width();

    window->resize(window->width() + 300, window->height() + 200);
    (void)QTest::qWaitFor([&] { return folder_field->width() != field_before; });

    EXPECT_EQ(folder_field->width(), field_before + 300);
    for (qsizetype i = 0; i < others.size(); ++i)
        EXPECT_EQ(others[i]->width(), widths_before[i]) << others[i]->metaObject()->className();
    EXPECT_NEAR(heading->geometry().center().x(), form->width() / 2, 1);
    EXPECT_NEAR(resize_button->geometry().center().x(), form->width() / 2, 1);
}

TEST(MainWindow, TabVisitsTheControlsInReadingOrder)
{
    ShownApp shown;
    QWidget* window = shown.window();
    ASSERT_TRUE(shown.activate());
    QAbstractButton* select_button = button_with_text(window, "Select Photos...");
    select_button->setFocus();

    const QList<QWidget*> expected = {
        select_button,
        button_with_text(window, "Content / Medium (1200px)"),  // the radio group, at its chosen button
        field_named(window, "Custom:"),
        field_named(window, "Output folder:"),
        button_with_text(window, "Browse..."),
        button_with_text(window, "Resize Photos"),
        select_button,
    };
    QList<QWidget*> visited;
    for (qsizetype i = 0; i < expected.size(); ++i) {
        visited << QApplication::focusWidget();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_EQ(visited, expected);
}

TEST(MainWindow, TheFormScrollsWhileTheWindowIsShorterThanIt)
{
    ShownApp shown;
    QWidget* window = shown.window();
    auto* view = qobject_cast<QScrollArea*>(shown.app.root->centralWidget());
    ASSERT_NE(view, nullptr);
    QWidget* form = view->widget();
    QAbstractButton* resize_button = button_with_text(window, "Resize Photos");

    // At the opening 480 x 320 the form does not fit: a scroll bar says there is more, and
    // Tab to the button below the fold scrolls it into view.
    EXPECT_EQ(window->size(), QSize(480, 320));
    EXPECT_TRUE(view->verticalScrollBar()->isVisible());
    EXPECT_TRUE(resize_button->visibleRegion().isEmpty());
    ASSERT_TRUE(shown.activate());
    // Focus that moves there other than by Tab (a click, a label's mnemonic) does the same.
    QLineEdit* folder_field = field_named(window, "Output folder:");
    EXPECT_NE(folder_field->visibleRegion(), QRegion(folder_field->rect()));
    folder_field->setFocus();
    EXPECT_EQ(folder_field->visibleRegion(), QRegion(folder_field->rect()));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), resize_button);
    EXPECT_EQ(resize_button->visibleRegion(), QRegion(resize_button->rect()));
    // Tab on from there wraps around to the first control, now above the view: back it comes.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QAbstractButton* select_button = button_with_text(window, "Select Photos...");
    ASSERT_EQ(QApplication::focusWidget(), select_button);
    EXPECT_EQ(select_button->visibleRegion(), QRegion(select_button->rect()));

    // At the form's own height, all of it shows and the scroll bar goes.
    window->resize(480, window->height() - view->viewport()->height() + form->sizeHint().height());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view->verticalScrollBar()->isVisible(); }));
    EXPECT_EQ(resize_button->visibleRegion(), QRegion(resize_button->rect()));
}

TEST(MainWindow, ChoosersOpenWhereThePhotosAndTheFolderAre)
{
    QTemporaryDir dir;
#if defined(Q_OS_LINUX)
    // The user's Pictures folder: one of this test's own, found through the home folder.
    const QByteArray home = qgetenv("HOME"), config = qgetenv("XDG_CONFIG_HOME");
    const auto restore = qScopeGuard([&] {
        qputenv("HOME", home);
        qputenv("XDG_CONFIG_HOME", config);
    });
    qputenv("HOME", QFile::encodeName(dir.filePath("home")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath("home/.config")));
    QDir().mkpath(dir.filePath("home/Pictures"));
#endif
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
#if defined(Q_OS_LINUX)
    ASSERT_EQ(pictures, dir.filePath("home/Pictures"));
#endif
    write_photo(dir.filePath("shoot/a.jpg"), 8, 8);
    write_photo(dir.filePath("other/b.jpg"), 8, 8);
    QDir().mkpath(dir.filePath("out"));

    ShownApp shown;
    KestrovaApp& app = shown.app;
    // Where the chooser behind `button` opens; `answer` then closes it.
    const auto opened_in = [&](const QString& button, const std::function<void(QWidget*)>& answer) {
        QString folder;
        answer_modal([&] { button_with_text(shown.window(), button)->click(); }, [&](QWidget* modal) {
            if (auto* dialog = qobject_cast<QFileDialog*>(modal)) folder = dialog->directory().absolutePath();
            answer(modal);
        });
        return folder;
    };
    const auto choose_a = [&](QWidget* dialog) { choose_files(dialog, dir.filePath("shoot"), {"a.jpg"}); };

    if (QFileInfo(pictures).isDir()) {
        EXPECT_EQ(opened_in("Select Photos...", choose_a), QDir(pictures).absolutePath());
    } else {
        opened_in("Select Photos...", choose_a);
    }
    ASSERT_EQ(app.selected_files, QStringList({dir.filePath("shoot/a.jpg")}));
    // Then where the last photos came from; a cancelled dialog forgets nothing.
    EXPECT_EQ(opened_in("Select Photos...", cancel_dialog), dir.filePath("shoot"));
    EXPECT_EQ(opened_in("Select Photos...", cancel_dialog), dir.filePath("shoot"));
    // Dropped photos are a selection too.
    ASSERT_TRUE(drop_onto(shown.window(), {QUrl::fromLocalFile(dir.filePath("other/b.jpg"))}));
    EXPECT_EQ(opened_in("Select Photos...", cancel_dialog), dir.filePath("other"));

    // The folder chooser opens at the folder the field names, when it exists.
    app.output_var = dir.filePath("out");
    EXPECT_EQ(opened_in("Browse...", cancel_dialog), dir.filePath("out"));
    app.output_var = dir.filePath("not/there");
    EXPECT_NE(opened_in("Browse...", cancel_dialog), dir.filePath("not/there"));
}
