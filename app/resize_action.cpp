// The batch behind "Resize Photos": settle and create the output folder, convert every
// selected photo, then report failures and the count.
#include "app/kestrova_app.h"
#include "imaging/web_image.h"

#include <QDir>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScopeGuard>

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Paths cross between Qt and the file system as UTF-16, never through an 8-bit code page.
fs::path to_path(const QString& text) { return fs::path(text.toStdU16String()); }
QString to_text(const fs::path& path) { return QString::fromStdU16String(path.u16string()); }

// Plain text: a file name that looks like markup must show as it is.
void show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// "web_resized" beside the photo, in the platform's native spelling.
QString default_output_folder(const QString& first_photo)
{
    return QDir::toNativeSeparators(to_text(to_path(first_photo).parent_path() / "web_resized"));
}

// The stem keeps everything up to the last dot; path::stem also keeps ".heic" whole.
fs::path output_path_for(const fs::path& folder, const fs::path& photo)
{
    fs::path name = photo.stem();
    name += "_web.jpg";
    return folder / name;
}

// Why `output` must not be written, or an empty text when it may. Files are compared, not
// spellings, so a case-insensitive disk or two spellings of one folder cannot slip through.
// Only an existing file can be one of those, which keeps the comparisons to re-runs.
QString refusal(const fs::path& output,
                const std::vector<fs::path>& inputs,
                const std::vector<std::pair<fs::path, fs::path>>& written)
{
    std::error_code error;
    if (!fs::exists(output, error)) return {};
    for (const fs::path& input : inputs) {
        if (fs::equivalent(output, input, error))
            return QStringLiteral("Not written, it would replace the selected photo %1")
                .arg(to_text(output.filename()));
    }
    for (const auto& [earlier_output, earlier_input] : written) {
        if (fs::equivalent(output, earlier_output, error))
            return QStringLiteral("Not written, it would replace %1 made from %2")
                .arg(to_text(output.filename()), to_text(earlier_input.filename()));
    }
    return {};
}

}  // namespace

void KestrovaApp::do_resize()
{
    if (selected_files.isEmpty()) {
        show_box(root.get(), QMessageBox::Warning, QStringLiteral("No files"),
                 QStringLiteral("Please select one or more photos first."));
        return;
    }

    QString output_dir = output_var.value().trimmed();
    if (output_dir.isEmpty()) {
        output_dir = default_output_folder(selected_files.first());
        output_var = output_dir;
    }
    const fs::path folder = to_path(output_dir);

    std::error_code folder_error;
    int success = 0;
    QStringList failures;
    {
        // The window cannot repaint until the batch is over; the wait cursor says so. It is
        // back to normal before the first message box.
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        const auto restore_cursor = qScopeGuard([] { QGuiApplication::restoreOverrideCursor(); });

        fs::create_directories(folder, folder_error);
        if (!folder_error) {
            const int max_dimension = get_max_dimension();
            std::vector<fs::path> inputs;
            inputs.reserve(static_cast<std::size_t>(selected_files.size()));
            for (const QString& file : selected_files) inputs.push_back(to_path(file));

            std::vector<std::pair<fs::path, fs::path>> written;  // output, and the photo it came from
            for (const fs::path& input : inputs) {
                const QString name = to_text(input.filename());
                const fs::path output = output_path_for(folder, input);
                if (const QString reason = refusal(output, inputs, written); !reason.isEmpty()) {
                    failures << name + ": " + reason;
                    continue;
                }
                try {
                    resize_for_web(input, output, max_dimension);
                    ++success;
                    written.emplace_back(output, input);
                } catch (const std::exception& error) {
                    failures << name + ": " + QString::fromUtf8(error.what());
                }
            }
        }
    }

    if (folder_error) {
        // Without a console the user would otherwise see nothing at all; the error still
        // ends the action and reaches standard error through the event loop's handler.
        show_box(root.get(), QMessageBox::Critical, QStringLiteral("Errors"),
                 QStringLiteral("Could not create the output folder %1: %2")
                     .arg(output_dir, QString::fromLocal8Bit(folder_error.message())));
        throw fs::filesystem_error("cannot create the output folder", folder, folder_error);
    }

    if (!failures.isEmpty()) {
        QString text = failures.mid(0, 5).join('\n');
        if (failures.size() > 5) text += QStringLiteral("\n...");
        show_box(root.get(), QMessageBox::Critical, QStringLiteral("Errors"), text);
    }
    if (success > 0) {
        show_box(root.get(), QMessageBox::Information, QStringLiteral("Done"),
                 QStringLiteral("Resized %1 photo(s) to %2").arg(QString::number(success), output_dir));
    }
}
