// The "Resize Photos" batch end to end: real small files in, the message boxes a user reads,
// and the files that end up on disk.
#include "batch_window.h"
#include "photo_files.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::HasSubstr;
using testing::StartsWith;

namespace {

constexpr auto Critical = QMessageBox::Critical;

// Stands in for the desktop's file manager: Qt hands it every local file or folder opened.
class FileManager : public QObject {
    Q_OBJECT

public:
    // Qt calls the slot by its name, "open", which is why the class needs Q_OBJECT and a public
    // slot of exactly that name.
    FileManager() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
    // The handler is registered for the whole process, so it has to go before this object does, or
    // a later openUrl would still be directed here.
    ~FileManager() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened << url; }
};

}  // namespace

// An empty selection has to stop the batch before it touches the output folder: the text stays as
// it was and the folder is not created.
TEST_F(BatchWindow, NothingSelectedOnlyWarns)
{
    app.output_var = path("not-yet");
    EXPECT_EQ(press_resize(), std::vector<SeenBox>({{QMessageBox::Warning, "No files",
                                                     "Please select one or more photos first.", false}}));
    EXPECT_EQ(app.output_var.value(), path("not-yet"));
    EXPECT_FALSE(QFileInfo::exists(path("not-yet")));
}

// One row of the batch test: how many files of each kind to select, and the size to ask for. A
// null custom_size leaves the window's initial size choice alone.
struct Outcome {
    const char* what;
    int photos;      // good photos, alternating with the failing ones from the start
    int failures;
    const char* custom_size;  // when set, "Custom" is chosen with this text
    friend void PrintTo(const Outcome& outcome, std::ostream* out) { *out << outcome.what; }
};

// BatchWindow is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second testing::Test base.
class BatchOutcome : public BatchWindow, public testing::WithParamInterface<Outcome> {};

TEST_P(BatchOutcome, ErrorsComeFirstAtMostFiveLinesThenTheCount)
{
    const Outcome& outcome = GetParam();
    // Failing and good photos interleaved, so that the report's order is the selection's.
    QStringList expected_lines, expected_written;
    // Builds the selection and, alongside it, the names expected in the report and in the folder.
    // With 2 photos and 3 failures the files come out as bad, good, bad, good, bad.
    for (int i = 0, good = 0, bad = 0; good < outcome.photos || bad < outcome.failures; ++i) {
        // Even positions fail while failures remain; once the good photos are used up, every
        // remaining position fails, so a row with no photos still gets all its failures.
        const bool fails = bad < outcome.failures && (i % 2 == 0 || good == outcome.photos);
        // Every third file from the first is named as a PNG: photo-1.png, photo-2.jpg,
        // photo-3.jpg, photo-4.png. This puts both endings among the inputs, while the output is
        // expected as JPEG throughout.
        const QString name = QStringLiteral("photo-%1.%2").arg(i + 1).arg(i % 3 == 0 ? "png" : "jpg");
        if (fails) {
            write_not_a_photo(path(name));
            ++bad;
        } else {
            write_photo(path(name), 30, 20);
            ++good;
        }
        // The only custom size in the table is "0", which fails good photos too, so with it set
        // every file belongs in the report and none in the folder.
        if (fails || outcome.custom_size) expected_lines << name;
        else expected_written << QFileInfo(name).completeBaseName() + "_web.jpg";
        app.selected_files << path(name);
    }
    if (outcome.custom_size) {
        app.size_var = QStringLiteral("Custom");
        app.custom_var = QString::fromUtf8(outcome.custom_size);
    }
    const QString out = path("out");
    app.output_var = out;

    const std::vector<SeenBox> boxes = press_resize();

    std::vector<SeenBox> expected;
    // Only the title and icon of this entry are compared; the text is checked line by line further
    // down, because the cause after each name is not fixed here.
    if (!expected_lines.isEmpty()) expected.push_back(errors({}));
    if (!expected_written.isEmpty()) expected.push_back(done(int(expected_written.size()), out));
    // Fatal, because the indexing, front() and back() below rely on both lists having the same
    // length.
    ASSERT_EQ(boxes.size(), expected.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(boxes[i].title, expected[i].title);
        EXPECT_EQ(boxes[i].icon, expected[i].icon);
        EXPECT_FALSE(boxes[i].wait_cursor_shown);
    }
    // The Done box comes last, after any error box, so back() is the right one even when some
    // photos failed.
    if (!expected_written.isEmpty()) {
        EXPECT_EQ(boxes.back().text, expected.back().text);
    }
    if (!expected_lines.isEmpty()) {
        QStringList lines = boxes.front().text.split('\n');
        // Seven failures give five lines and a closing "...", which is taken off before counting;
        // exactly five give five lines and nothing to take off.
        const qsizetype shown = std::min<qsizetype>(expected_lines.size(), 5);
        if (expected_lines.size() > 5) {
            EXPECT_EQ(lines.takeLast(), "...");
        }
        ASSERT_EQ(lines.size(), shown) << boxes.front().text.toStdString();
        for (qsizetype i = 0; i < shown; ++i)
            EXPECT_THAT(lines[i].toStdString(), StartsWith(expected_lines[i].toStdString() + ": Failed to resize: "));
    }
    // The folder holds the good photos' results and nothing else, so a failed photo must not leave
    // a partial file behind.
    EXPECT_EQ(entries_of(out), expected_written);
}

// The last argument names each test after its row's text, so that text must be unique and made of
// characters GoogleTest accepts in a name, without spaces or hyphens.
INSTANTIATE_TEST_SUITE_P(
    , BatchOutcome,
    testing::Values(Outcome{"SevenFailuresShowFiveLinesAndAnEllipsis", 0, 7, nullptr},
                    Outcome{"ExactlyFiveFailuresShowNoEllipsis", 0, 5, nullptr},
                    Outcome{"ThreeFailuresAndTwoWritten", 2, 3, nullptr},
                    Outcome{"OnePhotoWrittenStillSaysPhotos", 1, 0, nullptr},
                    Outcome{"CustomSizeZeroFailsEveryPhoto", 2, 0, "0"}),
    [](const testing::TestParamInfo<Outcome>& info) { return info.param.what; });

TEST_F(BatchWindow, EmptyFolderTextMeansWebResizedBesideTheFirstPhoto)
{
    write_photo(path("first/one.jpg"), 800, 400);
    write_photo(path("second/two.png"), 300, 600);
    app.selected_files = {path("first/one.jpg"), path("second/two.png")};
    app.output_var = QStringLiteral("   ");
    app.size_var = QStringLiteral("Thumbnail / Small");

    // The folder comes from the first selected file alone; the photo in "second" is written there
    // as well, and no folder is made beside it.
    const QString folder = QDir::toNativeSeparators(path("first/web_resized"));
    EXPECT_EQ(press_resize(), std::vector<SeenBox>({done(2, folder)}));
    // The folder chosen for the user is written back, so both the variable and the visible field
    // show where the photos went.
    EXPECT_EQ(app.output_var.value(), folder);
    EXPECT_EQ(field_named(app.root.get(), "Output folder:")->text(), folder);
    // Reduced to the chosen 600 px, never enlarged, always written as JPEG.
    EXPECT_EQ(image_size(path("first/web_resized/one_web.jpg")), QSize(600, 300));
    EXPECT_EQ(image_size(path("first/web_resized/two_web.jpg")), QSize(300, 600));
    EXPECT_FALSE(QFileInfo::exists(path("second/web_resized")));
    EXPECT_EQ(app.selected_files, QStringList({path("first/one.jpg"), path("second/two.png")}));
}

TEST_F(BatchWindow, TypedFolderIsTrimmedAndCreatedWithItsParents)
{
    write_photo(path("one.jpg"), 10, 10);
    app.selected_files = {path("one.jpg")};
    const QString out = path("new/deeper/out");
    app.output_var = "  " + out + "\t";

    EXPECT_EQ(press_resize(), std::vector<SeenBox>({done(1, out)}));
    // Trimming applies only to the path that is used. The typed text stays as it was, unlike a
    // blank one, which is replaced by the chosen folder.
    EXPECT_EQ(app.output_var.value(), "  " + out + "\t");
    EXPECT_EQ(entries_of(out), QStringList({"one_web.jpg"}));
}

TEST_F(BatchWindow, FolderThatCannotBeCreatedIsShownAndWrittenToStderr)
{
    write_photo(path("one.jpg"), 10, 10);
    // A plain file occupies the name, so the folder can be made neither in its place nor below it.
    // The loop tries both.
    write_not_a_photo(path("occupied"));
    app.selected_files = {path("one.jpg")};

    for (const QString& folder : {path("occupied"), path("occupied/below")}) {
        SCOPED_TRACE(folder.toStdString());
        app.output_var = folder;
        // Has to exist before the button is pressed, since the message is written while the batch
        // runs.
        StderrCapture stderr_text;
        const std::vector<SeenBox> boxes = press_resize();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].icon, Critical);
        EXPECT_EQ(boxes[0].title, "Errors");
        EXPECT_FALSE(boxes[0].wait_cursor_shown);
        const std::string prefix = "Could not create the output folder " + folder.toStdString() + ": ";
        EXPECT_THAT(boxes[0].text.toStdString(), StartsWith(prefix));
        EXPECT_GT(boxes[0].text.size(), qsizetype(prefix.size()));  // and the cause follows
        EXPECT_THAT(stderr_text.text(), HasSubstr(folder.toStdString()));
        EXPECT_EQ(app.output_var.value(), folder);
    }
    // The failed attempts leave no half-made folder and no output behind.
    EXPECT_EQ(entries_of(dir.path()), QStringList({"occupied", "one.jpg"}));

    // The window carries on: the next batch into a usable folder works.
    app.output_var = path("out");
    // The selection is not set again, so this also shows that a failed batch keeps it.
    EXPECT_EQ(press_resize(), std::vector<SeenBox>({done(1, path("out"))}));
}

TEST_F(BatchWindow, RealPhotosChosenThroughTheDialog)
{
    const QString heic = QStringLiteral(KESTROVA_PHOTOS_DIR "/heic");
    // The sample photos are looked up in a folder fixed at build time; without them the test is
    // skipped, not failed.
    if (!QFileInfo::exists(heic + "/iphone-xr_portrait_irot270_exif6.heic"))
        GTEST_SKIP() << "sample photos not found in " << heic.toStdString();

    // The click does not return until the dialog closes, so the files are chosen from the second
    // callback while the first is still waiting.
    answer_modal([&] { button_with_text(app.root.get(), "Select Photos...")->click(); },
                 [&](QWidget* dialog) {
                     choose_files(dialog, heic,
                                  {"iphone-xr_portrait_irot270_exif6.heic", "truncated.heic",
                                   "heic-content-with-jpg-extension.jpg"});
                 });
    ASSERT_EQ(app.selected_files.size(), 3);
    app.output_var = path("out");

    const std::vector<SeenBox> boxes = press_resize();
    // Three files make two boxes: one error for the truncated file, then Done for the other two,
    // so one bad photo does not stop the batch.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].title, "Errors");
    EXPECT_THAT(boxes[0].text.toStdString(), StartsWith("truncated.heic: Failed to resize: "));
    EXPECT_FALSE(boxes[0].text.contains('\n'));
    EXPECT_EQ(boxes[1], done(2, path("out")));
    // An upright portrait iPhone photo, reduced to the default 1200 px.
    EXPECT_EQ(image_size(path("out/iphone-xr_portrait_irot270_exif6_web.jpg")), QSize(900, 1200));
    EXPECT_TRUE(image_size(path("out/heic-content-with-jpg-extension_web.jpg")).isValid());
}

TEST_F(BatchWindow, TheDoneBoxOpensTheFolderOnlyWhenAsked)
{
    write_photo(path("one.jpg"), 10, 10);
    app.selected_files = {path("one.jpg")};
    app.output_var = path("out");
    // Declared before any box is answered, so the opened folder is recorded here and no real file
    // manager starts.
    FileManager file_manager;

    // How the box is closed, and whether the folder is then opened.
    const struct {
        const char* what;
        std::function<void(QMessageBox*)> close;
        bool opens;
    } answers[] = {
        {"OK", [](QMessageBox* box) { box->button(QMessageBox::Ok)->click(); }, false},
        {"Enter", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); }, false},
        {"Escape", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }, false},
        {"Open Folder", [](QMessageBox* box) { button_with_text(box, "Open Folder")->click(); }, true},
    };
    // Each round runs the whole batch again into the same folder, and the result of the round
    // before must not change what the box says.
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.what);
        file_manager.opened.clear();
        bool closed = false;
        answer_modal([&] { button_with_text(app.root.get(), "Resize Photos")->click(); }, [&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(SeenBox({box->icon(), box->windowTitle(), box->text(), false}), done(1, path("out")));
            QStringList buttons;
            for (QAbstractButton* button : box->buttons()) buttons << shown_words(button->text());
            // Button order differs between platforms, so the texts are sorted before comparing.
            buttons.sort();
            EXPECT_EQ(buttons, QStringList({"OK", "Open Folder"}));
            // OK being the default is what keeps Enter from opening the folder.
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Ok));
            answer.close(box);
            closed = QTest::qWaitFor([box] { return !box->isVisible(); });
            // A box that ignored the answer is closed here, so that the test fails on the check
            // below and does not hang in the modal loop.
            if (!closed) box->close();
        });
        EXPECT_TRUE(closed);
        EXPECT_EQ(file_manager.opened, answer.opens ? QList<QUrl>({QUrl::fromLocalFile(path("out"))}) : QList<QUrl>());
    }
}

TEST_F(BatchWindow, OpenFolderWithNoFileManagerGivesThePathToCopy)
{
    write_photo(path("one.jpg"), 10, 10);
    app.selected_files = {path("one.jpg")};
    app.output_var = path("out");
    // No file manager to be found: no handler of the program's own, nothing on the search path.
    const QByteArray search_path = qgetenv("PATH");
    // With an empty search path Qt cannot find a program to open the folder with, so the attempt
    // fails and the warning appears.
    qputenv("PATH", "");
    // Runs on every way out of the test, including a failed assertion, because the environment is
    // shared with the tests that follow.
    const auto restore = qScopeGuard([&] { qputenv("PATH", search_path); });

    QStringList titles;
    QString copied;
    // Called once for each box: Done is answered with Open Folder, and the warning that follows
    // comes back to the same callback.
    answer_modals([&] { button_with_text(app.root.get(), "Resize Photos")->click(); }, [&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        titles << box->windowTitle();
        if (box->windowTitle() == "Done") {
            button_with_text(box, "Open Folder")->click();
            return;
        }
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        EXPECT_THAT(box->text().toStdString(), HasSubstr(QDir::toNativeSeparators(path("out")).toStdString()));
        // The path is selected and copied as a user would, with the keyboard.
        QLabel* text = nullptr;
        // A message box holds more than one label, its icon among them, so the right one is found
        // by its text.
        for (auto* label : box->findChildren<QLabel*>())
            if (label->text() == box->text()) text = label;
        ASSERT_NE(text, nullptr);
        text->setFocus();
        QTest::keyClick(text, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
        copied = QGuiApplication::clipboard()->text();
        box->button(QMessageBox::Ok)->click();
    });
    // The order shows that the warning came as a result of the click in the Done box.
    EXPECT_EQ(titles, QStringList({"Done", "Open Folder"}));
    EXPECT_THAT(copied.toStdString(), HasSubstr(QDir::toNativeSeparators(path("out")).toStdString()));
}

#include "resize_action_test.moc"
