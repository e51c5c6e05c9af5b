// The two choosers of the main window: the photos to convert, and the output folder.
#include "app/kestrova_app.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>

#include <utility>

namespace {

// Name filters of the photo dialog, the first one in force. The dialogs of Windows and macOS,
// and Qt's own, match patterns whatever the letter case; the GTK and portal dialogs of other
// desktops compare exactly, so there every pattern also comes in capitals (phones name their
// photos IMG_0001.HEIC), and "All files" is "*", since "*.*" would hide names without a dot.
// "Images" names the kinds phones and cameras write most, HEIF under each of its names (.heif,
// and the .hif of cameras); the others the program reads (WebP, TIFF, GIF) are chosen through
// "All files", and a dropped folder takes all of them (image_patterns.h).
QString photo_filters()
{
    const std::pair<QString, QStringList> filters[] = {
        {QStringLiteral("Images"), {"*.jpg", "*.jpeg", "*.png", "*.heic", "*.heif", "*.hif"}},
        {QStringLiteral("JPEG"), {"*.jpg", "*.jpeg"}},
        {QStringLiteral("PNG"), {"*.png"}},
        {QStringLiteral("HEIC"), {"*.heic", "*.heif", "*.hif"}},
    };
    QStringList entries;
    for (const auto& [name, patterns] : filters) {
        QStringList shown = patterns;
#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
        for (const QString& pattern : patterns) shown << pattern.toUpper();
#endif
        entries << name + " (" + shown.join(' ') + ')';
    }
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    entries << QStringLiteral("All files (*.*)");
#else
    entries << QStringLiteral("All files (*)");
#endif
    return entries.join(QStringLiteral(";;"));
}

}  // namespace

void KestrovaApp::select_files()
{
    if (photo_folder.isEmpty()) photo_folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    take_selection(QFileDialog::getOpenFileNames(root.get(), QStringLiteral("Select iPhone photos"),
                                                 QFileInfo(photo_folder).isDir() ? photo_folder : QString(),
                                                 photo_filters()));
}

void KestrovaApp::take_selection(const QStringList& files)
{
    selected_files = files;
    if (!files.isEmpty()) photo_folder = QFileInfo(files.first()).absolutePath();
    show_selection();
}

void KestrovaApp::show_selection()
{
    const bool none = selected_files.isEmpty();
    file_label->setText(none ? QStringLiteral("No files selected")
                             : QStringLiteral("%1 file(s) selected").arg(selected_files.size()));
    QPalette palette;  // an empty palette: every colour inherited, the default text colour
    if (none) palette.setColor(QPalette::WindowText, QColor(QStringLiteral("gray")));
    file_label->setPalette(palette);
}

void KestrovaApp::select_output()
{
    // Start in the folder the field names, when there is one; anything else would only
    // prefill the chooser with a name it cannot accept.
    const QString typed = output_var.value().trimmed();
    const QString folder = QFileDialog::getExistingDirectory(
        root.get(), QStringLiteral("Choose output folder"), QFileInfo(typed).isDir() ? typed : QString());
    if (!folder.isEmpty()) output_var = folder;
}
