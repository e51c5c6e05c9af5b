// Photos dragged onto the main window: files in the order given, folders as the photos
// directly in them in name order, everything else left out.
#include "photo_files.h"
#include "support/shown_app.h"
#include "window_driver.h"

#include <QDir>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

TEST(PhotoDrops, FilesInTheirOrderAndAFoldersPhotosByName)
{
    QTemporaryDir dir;
    const QString shoot = dir.filePath("shoot");
    for (const char* name : {"b.png", "a.jpg", "shoot/Z.PNG", "shoot/img_1.jpeg", "shoot/IMG_2.HEIC",
                             "shoot/sub/deeper.jpg", "shoot/.hidden.jpg"})
        write_photo(dir.filePath(name), 8, 8);
    write_not_a_photo(dir.filePath("shoot/notes.txt"));
    write_not_a_photo(dir.filePath("shoot/photo.jpg.txt"));

    ShownApp shown;
    KestrovaApp& app = shown.app;
    EXPECT_TRUE(drop_onto(shown.window(), {QUrl::fromLocalFile(dir.filePath("b.png")), QUrl::fromLocalFile(shoot),
                                           QUrl(QStringLiteral("https://example.com/web.jpg")),
                                           QUrl::fromLocalFile(dir.filePath("a.jpg"))}));
    EXPECT_EQ(app.selected_files,
              QStringList({dir.filePath("b.png"), shoot + "/img_1.jpeg", shoot + "/IMG_2.HEIC", shoot + "/Z.PNG",
                           dir.filePath("a.jpg")}));
    EXPECT_EQ(app.file_label->text(), "5 file(s) selected");

    // A drag with nothing local in it is refused and changes nothing.
    EXPECT_FALSE(drop_onto(shown.window(), {QUrl(QStringLiteral("https://example.com/other.jpg"))}));
    EXPECT_EQ(app.selected_files.size(), 5);

    // A folder without photos empties the selection, as a dialog cancelled does.
    QDir().mkpath(dir.filePath("empty"));
    EXPECT_TRUE(drop_onto(shown.window(), {QUrl::fromLocalFile(dir.filePath("empty"))}));
    EXPECT_TRUE(app.selected_files.isEmpty());
    EXPECT_EQ(app.file_label->text(), "No files selected");
}
