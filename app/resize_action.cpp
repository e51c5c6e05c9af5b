// The action behind "Resize Photos": prepare (the selection checked, the output folder
// settled), run (the folder created, the batch with its progress) and report (its failures
// and its count).
#include "app/kestrova_app.h"
#include "app/live_wait.h"
#include "app/progress/desktop_progress.h"
#include "app/qt_text.h"
#include "batch/batch.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QUrl>

#include <atomic>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Plain text: a file name that looks like markup must show as it is.
void show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// `folder` in the desktop's file manager; where none can be started (a desktop without a
// launcher), a box says so and gives the folder's path, which can be selected and copied.
void open_folder(QWidget* parent, const QString& folder)
{
    const QString absolute = QFileInfo(folder).absoluteFilePath();
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(absolute))) return;
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Open Folder"),
                    QStringLiteral("No file manager could be started to show the folder:\n%1")
                        .arg(QDir::toNativeSeparators(absolute)),
                    QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box.exec();
}

// The count of photos written, with a way to them: "Open Folder" shows `folder` in the desktop's
// file manager and closes the box. OK stays the button that Enter and Escape press. Alt+F, not
// Alt+O, is the new button's key: some desktops give OK that one.
void show_done(QWidget* parent, const QString& text, const QString& folder)
{
    QMessageBox box(QMessageBox::Information, QStringLiteral("Done"), text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    QPushButton* open = box.addButton(QStringLiteral("Open &Folder"), QMessageBox::ActionRole);
    open->setAccessibleName(QStringLiteral("Open Folder"));
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
    if (box.clickedButton() == open) open_folder(parent, folder);
}

// "web_resized" beside the photo, in the platform's native spelling.
QString default_output_folder(const QString& first_photo)
{
    return QDir::toNativeSeparators(to_text(to_path(first_photo).parent_path() / "web_resized"));
}

// The folder the copies go to: the one typed, else web_resized beside the first photo, which
// the field then shows.
QString settle_output_folder(QProperty<QString>& output_var, const QString& first_photo)
{
    QString output_dir = output_var.value().trimmed();
    if (output_dir.isEmpty()) {
        output_dir = default_output_folder(first_photo);
        output_var = output_dir;
    }
    return output_dir;
}

// Without a console the user would otherwise see nothing at all; the error still ends the
// action and reaches standard error through the event loop's handler.
[[noreturn]] void report_folder_error(QWidget* parent, const QString& output_dir, const std::error_code& error)
{
    show_box(parent, QMessageBox::Critical, QStringLiteral("Errors"),
             QStringLiteral("Could not create the output folder %1: %2")
                 .arg(output_dir, QString::fromLocal8Bit(error.message())));
    throw fs::filesystem_error("cannot create the output folder", to_path(output_dir), error);
}

// Up to five failures in an Errors box, then the count written in the Done box.
void report_outcomes(QWidget* parent, const std::vector<PhotoOutcome>& outcomes, const QString& output_dir)
{
    int success = 0;
    QStringList failures;
    for (const PhotoOutcome& outcome : outcomes) {
        if (outcome.written())
            ++success;
        else
            failures << to_text(outcome.input.filename()) + ": " + QString::fromStdString(outcome.failure);
    }
    if (!failures.isEmpty()) {
        QString text = failures.mid(0, 5).join('\n');
        if (failures.size() > 5) text += QStringLiteral("\n...");
        show_box(parent, QMessageBox::Critical, QStringLiteral("Errors"), text);
    }
    if (success > 0) {
        show_done(parent, QStringLiteral("Resized %1 photo(s) to %2").arg(QString::number(success), output_dir),
                  output_dir);
    }
}

// The form shown busy while it lives: its buttons, fields and the menu bar greyed out, so that
// nothing looks as if it would take a click. The labels stay as they are, so the count reads
// plainly, and the view still scrolls. Afterwards exactly those controls come back, and the
// keyboard focus to where it was.
class BusyForm {
public:
    BusyForm(QWidget* form, QMenuBar* menu) : focus_(QApplication::focusWidget())
    {
        for (QWidget* control : form->findChildren<QWidget*>())
            if (qobject_cast<QAbstractButton*>(control) || qobject_cast<QLineEdit*>(control)) disable(control);
        disable(menu);
    }
    ~BusyForm()
    {
        for (const QPointer<QWidget>& control : disabled_)
            if (control) control->setEnabled(true);
        if (focus_ && focus_->isEnabled()) focus_->setFocus(Qt::OtherFocusReason);
    }
    BusyForm(const BusyForm&) = delete;
    BusyForm& operator=(const BusyForm&) = delete;

private:
    void disable(QWidget* control)
    {
        if (!control->isEnabled()) return;
        control->setEnabled(false);
        disabled_.push_back(control);
    }

    QPointer<QWidget> focus_;
    std::vector<QPointer<QWidget>> disabled_;
};

}  // namespace

struct KestrovaApp::ResizeRun {
    std::error_code folder_error;  // the folder could not be made, and no photo was tried
    std::vector<PhotoOutcome> outcomes;
    bool finished = true;  // false when the window was closed during the batch
};

void KestrovaApp::do_resize()
{
    if (selected_files.isEmpty()) {
        show_box(root.get(), QMessageBox::Warning, QStringLiteral("No files"),
                 QStringLiteral("Please select one or more photos first."));
        return;
    }
    const QString output_dir = settle_output_folder(output_var, selected_files.first());

    const ResizeRun run = run_resize(to_path(output_dir));

    if (!run.finished) return;
    if (run.folder_error) report_folder_error(root.get(), output_dir, run.folder_error);
    report_outcomes(root.get(), run.outcomes, output_dir);
}

KestrovaApp::ResizeRun KestrovaApp::run_resize(const fs::path& folder)
{
    ResizeRun run;
    // The wait cursor and the greyed form show until the batch is over; they are back to
    // normal before the first message box, and so is the selection's label.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    const BusyForm busy(form_view->widget(), root->menuBar());
    const auto restore = qScopeGuard([this] {
        QGuiApplication::restoreOverrideCursor();
        show_selection();
    });
    fs::create_directories(folder, run.folder_error);
    if (!run.folder_error) run.finished = run_batch_with_progress(folder, run.outcomes);
    return run;
}

bool KestrovaApp::run_batch_with_progress(const fs::path& folder, std::vector<PhotoOutcome>& outcomes)
{
    std::vector<fs::path> photos;
    photos.reserve(static_cast<std::size_t>(selected_files.size()));
    for (const QString& file : selected_files) photos.push_back(to_path(file));
    const int max_dimension = get_max_dimension();
    const auto count = selected_files.size();
    // The count shows wherever the form was scrolled to when the batch started (most likely
    // down to its button), and the share of the work done on the taskbar or launcher icon too.
    form_view->ensureWidgetVisible(file_label);
    DesktopProgress desktop(root.get());
    std::size_t finished = 0;
    double work_done = 0;
    const auto show_progress = [this, count, &desktop, &finished, &work_done] {
        file_label->setText(QStringLiteral("Resizing: %1 of %2 done, %3%")
                                .arg(finished)
                                .arg(count)
                                .arg(static_cast<int>(work_done * 100)));
        desktop.show(work_done);
    };
    show_progress();

    // The converting threads post their figures to the label through `counts`, which lives on
    // this thread; figures still on their way when it goes are dropped with it.
    QObject counts;
    std::atomic<bool> stop{false};
    BatchSettings settings = batch_settings;
    settings.stop = &stop;
    settings.photo_finished = [&counts, &finished, show_progress](std::size_t done) {
        QMetaObject::invokeMethod(&counts, [&finished, show_progress, done] {
            finished = done;
            show_progress();
        }, Qt::QueuedConnection);
    };
    settings.work_done = [&counts, &work_done, show_progress](double done) {
        QMetaObject::invokeMethod(&counts, [&work_done, show_progress, done] {
            work_done = done;
            show_progress();
        }, Qt::QueuedConnection);
    };
    // Closing the window stops the batch: the photos converting stop between rows or tiles and
    // write nothing, the copies already written stay whole, and the program then ends without a
    // box.
    return run_with_window_alive(
        root.get(), [&] { outcomes = run_batch(photos, folder, max_dimension, settings); }, [&stop] { stop = true; });
}
