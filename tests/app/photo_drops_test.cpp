// Photos dragged onto the main window: files in the order given, folders as the photos
// directly in them in name order, everything else left out; always copied, never moved.
#include "photo_files.h"
#include "support/shown_app.h"
#include "window_driver.h"

#include <QDir>
#include <QDropEvent>
#include <QMimeData>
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

TEST(PhotoDrops, AFolderGivesEveryPhotoKindTheProgramReadsInAnyCase)
{
    QTemporaryDir dir;
    const QString shoot = dir.filePath("shoot");
    const QStringList photos = {"01.heic", "02.HEIF", "03.hif", "04.HIF", "05.jpg", "06.JPEG", "07.jpe",
                                "08.JFIF", "09.Png", "10.webp", "11.WEBP", "12.tif", "13.TIFF", "14.gif",
                                "15.Gif"};
    // An iPhone's Live Photo movie beside its still, and names that only contain a photo's ending.
    const QStringList others = {"16.MOV", "17.heic.txt", "18.jpgx", "heic", "notes.txt"};
    for (const QString& name : photos + others) write_not_a_photo(shoot + '/' + name);

    ShownApp shown;
    EXPECT_TRUE(drop_onto(shown.window(), {QUrl::fromLocalFile(shoot)}));
    QStringList expected;
    for (const QString& name : photos) expected << shoot + '/' + name;
    EXPECT_EQ(shown.app.selected_files, expected);
}

namespace {

// A drag from a source that offers `actions` and proposes a move (Shift, as a file manager
// proposes it within one disk): the drop action the window answers each step with, or
// Qt::IgnoreAction for a step it refused.
struct DragAnswers {
    Qt::DropAction enter, move, drop;
};

DragAnswers answers_to_move(QWidget* window, const QString& file, Qt::DropActions actions)
{
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(file)});
    const QPoint at(window->width() / 2, window->height() / 2);
    const auto answer = [window](QDropEvent& event) {
        EXPECT_EQ(event.proposedAction(), Qt::MoveAction);
        QCoreApplication::sendEvent(window, &event);
        return event.isAccepted() ? event.dropAction() : Qt::IgnoreAction;
    };
    QDragEnterEvent enter(at, actions, &mime, Qt::LeftButton, Qt::ShiftModifier);
    QDragMoveEvent move(at, actions, &mime, Qt::LeftButton, Qt::ShiftModifier);
    QDropEvent drop(at, actions, &mime, Qt::LeftButton, Qt::ShiftModifier);
    return {answer(enter), answer(move), answer(drop)};
}

}  // namespace

// A file manager that is answered "move" deletes the originals once the drop is done.
TEST(PhotoDrops, AreTakenAsCopiesAndAMoveOnlySourceIsRefused)
{
    QTemporaryDir dir;
    write_photo(dir.filePath("a.jpg"), 8, 8);
    write_photo(dir.filePath("b.jpg"), 8, 8);
    ShownApp shown;

    const DragAnswers any = answers_to_move(shown.window(), dir.filePath("a.jpg"),
                                            Qt::CopyAction | Qt::MoveAction | Qt::LinkAction);
    EXPECT_EQ(any.enter, Qt::CopyAction);
    EXPECT_EQ(any.move, Qt::CopyAction);
    EXPECT_EQ(any.drop, Qt::CopyAction);
    EXPECT_EQ(shown.app.selected_files, QStringList({dir.filePath("a.jpg")}));

    const DragAnswers move_only = answers_to_move(shown.window(), dir.filePath("b.jpg"), Qt::MoveAction);
    EXPECT_EQ(move_only.enter, Qt::IgnoreAction);
    EXPECT_EQ(move_only.move, Qt::IgnoreAction);
    EXPECT_EQ(move_only.drop, Qt::IgnoreAction);
    EXPECT_EQ(shown.app.selected_files, QStringList({dir.filePath("a.jpg")}));
}
