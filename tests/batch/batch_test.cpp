// The batch on its own, with small photos made here: what each output is called, what is
// refused, and what became of each photo, in the selection's order.
#include "batch/batch.h"

#include "fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef __linux__
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using fixtures::ScratchDir;
using testing::StartsWith;

// The bytes come from `write_flat_png` whatever extension the name has, so "IMG_0001.HEIC" here is
// a PNG under another name. The tests pass paths such as in/ and a/ without making those folders
// first.
void write_photo(const fs::path& file, int width, int height) { fixtures::write_flat_png(file, width, height); }

// Failed photos are skipped and the rest keep their order, so comparing the result with a list
// checks names, order and which photos failed in one go.
std::vector<std::string> written_names(const std::vector<PhotoOutcome>& outcomes)
{
    std::vector<std::string> names;
    for (const PhotoOutcome& o : outcomes)
        if (o.written()) names.push_back(fixtures::utf8(o.output.filename()));
    return names;
}

TEST(Batch, NamesEachOutputAfterItsPhotosStem)
{
    // The name is the stem plus "_web.jpg", and only the last extension is cut: "photo.tar.gz"
    // keeps "photo.tar". A leading dot starts no extension, so ".heic" is all stem, while
    // "trailing." loses its bare dot.
    const std::pair<const char*, const char*> cases[] = {
        {"IMG_0001.HEIC", "IMG_0001_web.jpg"},    {"photo.tar.gz", "photo.tar_web.jpg"},
        {"trailing.", "trailing_web.jpg"},        {".heic", ".heic_web.jpg"},
        {"no-extension", "no-extension_web.jpg"}, {"Mixed.Case.PNG", "Mixed.Case_web.jpg"},
    };
    ScratchDir dir;
    std::vector<fs::path> photos;
    std::vector<std::string> expected;
    for (const auto& [input, output] : cases) {
        write_photo(dir / "in" / input, 12, 9);
        photos.push_back(dir / "in" / input);
        expected.push_back(output);
    }
    fs::create_directory(dir / "out");

    const std::vector<PhotoOutcome> outcomes = run_batch(photos, dir / "out", 100);
    // A photo that failed would be missing from the left side, so equality also shows that each of
    // the six was written.
    EXPECT_EQ(written_names(outcomes), expected);
    for (const PhotoOutcome& o : outcomes) {
        EXPECT_EQ(o.output.parent_path(), dir / "out");
        EXPECT_TRUE(fs::is_regular_file(o.output)) << o.output;
    }
}

TEST(Batch, ReportsEveryPhotoInTheSelectionsOrder)
{
    ScratchDir dir;
    write_photo(dir / "a.jpg", 30, 20);
    // Two different failures sit between good photos: this file exists but holds plain text, and
    // "d-missing.jpg" is never created. An outcome that slipped by one place would show.
    fixtures::write_bytes(dir / "b.jpg", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'h', 'o', 't', 'o'});
    write_photo(dir / "c.png", 30, 20);
    write_photo(dir / "e.png", 30, 20);
    const std::vector<fs::path> photos = {dir / "a.jpg", dir / "b.jpg", dir / "c.png", dir / "d-missing.jpg",
                                          dir / "e.png"};
    fs::create_directory(dir / "out");

    const std::vector<PhotoOutcome> outcomes = run_batch(photos, dir / "out", 100);
    // The loop below indexes `outcomes` by the photos' positions, so a wrong count has to stop the
    // test here.
    ASSERT_EQ(outcomes.size(), photos.size());
    for (std::size_t i = 0; i < photos.size(); ++i) {
        SCOPED_TRACE(photos[i]);
        EXPECT_EQ(outcomes[i].input, photos[i]);
        const bool fails = i == 1 || i == 3;
        EXPECT_EQ(outcomes[i].written(), !fails);
        if (fails) {
            EXPECT_THAT(outcomes[i].failure, StartsWith("Failed to resize: "));
        }
    }
    EXPECT_EQ(written_names(outcomes), (std::vector<std::string>{"a_web.jpg", "c_web.jpg", "e_web.jpg"}));
}

TEST(Batch, AFailureWithoutWordsStillCountsAsOne)
{
    ScratchDir dir;
    fs::create_directory(dir / "out");
    BatchSettings settings;
    settings.convert = [](const fs::path& input, const fs::path&, int, const WebOutput&, const Sharing&) {
        if (input.filename() == "b.jpg") throw std::runtime_error("");
    };
    const std::vector<PhotoOutcome> outcomes = run_batch({dir / "a.jpg", dir / "b.jpg"}, dir / "out", 100, settings);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(outcomes[0].written());
    // The exception's own text is empty; the outcome must carry words in its place, or the failure
    // would have nothing to show.
    EXPECT_EQ(outcomes[1].failure, "unknown error");
}

TEST(Batch, PhotosSharingAnOutputNameWriteOnlyTheFirstOnEveryRun)
{
    ScratchDir dir;
    write_photo(dir / "a/IMG_0001.HEIC", 40, 30);
    // The later photos are larger, so they would start first if nothing held them back.
    write_photo(dir / "a/IMG_0001.JPG", 50, 40);
    write_photo(dir / "b/IMG_0001.JPG", 60, 50);
    // Neither the extension nor the folder enters the output name, so the three photos all lead to
    // IMG_0001_web.jpg and the first in the selection keeps it.
    const std::vector<fs::path> photos = {dir / "a/IMG_0001.HEIC", dir / "a/IMG_0001.JPG", dir / "b/IMG_0001.JPG"};
    fs::create_directory(dir / "out");

    // Both refusals name the photo that holds the output, by file name without its folder, so the
    // second and third photos get the same text.
    const std::string refused = "Not written, it would replace IMG_0001_web.jpg made from IMG_0001.HEIC";
    // The second run replaces the first run's copy, as a refresh should, and refuses the same.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const std::vector<PhotoOutcome> outcomes = run_batch(photos, dir / "out", 1000);
        ASSERT_EQ(outcomes.size(), 3u);
        EXPECT_TRUE(outcomes[0].written());
        EXPECT_EQ(outcomes[1].failure, refused);
        EXPECT_EQ(outcomes[2].failure, refused);
        // The three widths are 40, 50 and 60, all under the limit of 1000, so the width of the
        // copy tells which photo it was made from.
        EXPECT_EQ(fixtures::load(dir / "out/IMG_0001_web.jpg").width(), 40);
    }
}

// The output folder named as the test gives it, and the selected photo that lies in it.
struct ReplaceCase {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // or underscores.
    const char* name;
    const char* folder;  // how the batch is told the output folder
    bool needs_case_insensitive_disk;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
    // raw bytes of the struct.
    friend void PrintTo(const ReplaceCase& c, std::ostream* out) { *out << c.name; }
};

class NeverReplacesASelectedPhoto : public testing::TestWithParam<ReplaceCase> {};

// IMG.jpg would be written to IMG_web.jpg in the output folder, which is itself the second
// selected photo. That has to be noticed even when the folder's spelling differs from the one in
// the selection, so comparing path text is not enough.
TEST_P(NeverReplacesASelectedPhoto, HoweverTheFolderIsSpelled)
{
    const ReplaceCase& c = GetParam();
    ScratchDir dir;
    write_photo(dir / "IMG.jpg", 40, 30);
    write_photo(dir / "web/IMG_web.jpg", 50, 20);  // a photo that was selected from the output folder
    std::error_code error;
    // The overload with an error code does not throw: a system without symlinks then skips the
    // "link" case alone, and the other cases go on.
    fs::create_directory_symlink(dir / "web", dir / "link", error);
    if (std::string(c.folder) == "link" && error) GTEST_SKIP() << "no symlinks here: " << error.message();
    // Only "web" was created, so "WEB" exists just where the disk ignores letter case.
    if (c.needs_case_insensitive_disk && !fs::exists(dir / c.folder))
        GTEST_SKIP() << "this disk tells letter cases apart";
    // Read before the batch runs, to compare with the file's bytes afterwards.
    const std::vector<std::uint8_t> selected = fixtures::read_bytes(dir / "web/IMG_web.jpg");

    const std::vector<PhotoOutcome> outcomes = run_batch({dir / "IMG.jpg", dir / "web/IMG_web.jpg"}, dir / c.folder, 1000);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].failure, "Not written, it would replace the selected photo IMG_web.jpg");
    EXPECT_TRUE(outcomes[1].written()) << outcomes[1].failure;
    EXPECT_EQ(fixtures::read_bytes(dir / "web/IMG_web.jpg"), selected);
    // The second photo's stem is already "IMG_web", so its copy gets the suffix once more and
    // lands beside it without a clash. Width 50 shows it came from the 50 by 20 photo.
    EXPECT_EQ(fixtures::load(dir / "web/IMG_web_web.jpg").width(), 50);
}

INSTANTIATE_TEST_SUITE_P(, NeverReplacesASelectedPhoto,
                         testing::Values(ReplaceCase{"SameSpelling", "web", false},
                                         ReplaceCase{"FolderThroughASymlink", "link", false},
                                         ReplaceCase{"OtherLetterCase", "WEB", true}),
                         [](const testing::TestParamInfo<ReplaceCase>& info) { return info.param.name; });

TEST(Batch, OutputFolderRemovedMidwayFailsEachLaterPhoto)
{
    ScratchDir dir;
    for (const char* name : {"one.jpg", "two.jpg", "three.png"}) write_photo(dir / name, 30, 20);
    const fs::path out = dir / "out";
    fs::create_directory(out);
    // The folder goes away once the first photo is written, before the second one is.
    int calls = 0;
    BatchSettings one_at_a_time;
    // One job keeps the calls one after another: `calls` is a plain int without a lock, and the
    // second call has to begin after the first photo is finished.
    one_at_a_time.jobs = 1;
    one_at_a_time.convert = [&](const fs::path& input, const fs::path& output, int max_dimension,
                                const WebOutput& web, const Sharing& sharing) {
        // The folder is removed before the second photo reaches the real conversion below, so the
        // failure comes from that conversion and not from this lambda.
        if (++calls == 2) {
            EXPECT_TRUE(fs::exists(out / "one_web.jpg"));
            fs::remove_all(out);
        }
        convert_for_web(input, output, max_dimension, web, sharing);
    };

    const std::vector<PhotoOutcome> outcomes =
        run_batch({dir / "one.jpg", dir / "two.jpg", dir / "three.png"}, out, 100, one_at_a_time);
    ASSERT_EQ(outcomes.size(), 3u);
    // The outcome stays written although the copy went away with the folder: it records what the
    // conversion did, not what is on disk at the end.
    EXPECT_TRUE(outcomes[0].written());
    // The reason is the system's own text for ENOENT, taken from the same platform so that the
    // test does not depend on its wording.
    const std::string gone = "Failed to resize: cannot create a file in \"" + fixtures::utf8(out) + "\": " +
                             std::generic_category().message(ENOENT);
    EXPECT_EQ(outcomes[1].failure, gone);
    EXPECT_EQ(outcomes[2].failure, gone);
    // The later photos must not bring the removed folder back.
    EXPECT_FALSE(fs::exists(out));
}

#ifdef __linux__
TEST(Batch, WhatIsNoRegularFileFailsAtOnceAndTheRestGoesOn)
{
    ScratchDir dir;
    write_photo(dir / "first.jpg", 30, 20);
    ASSERT_EQ(mkfifo(fixtures::utf8(dir / "pipe.jpg").c_str(), 0600), 0);
    // The link is judged by what it points to, but the message expected below names the link, as
    // it was selected.
    fs::create_symlink(dir / "pipe.jpg", dir / "link-to-pipe.jpg");
    fs::create_directory(dir / "folder.heic");
    write_photo(dir / "last.png", 30, 20);
    fs::create_directory(dir / "out");
    const std::vector<fs::path> photos = {dir / "first.jpg", dir / "pipe.jpg", dir / "link-to-pipe.jpg",
                                          dir / "folder.heic", dir / "last.png"};

    // Reading a pipe that no one writes would wait for ever; should the batch open it, a
    // writer that closes at once lets it go on, and the test fails instead of hanging.
    auto batch = std::async(std::launch::async, [&] { return run_batch(photos, dir / "out", 100); });
    bool waited = false;
    // The first wait lasts 61 seconds and each later one a second, for at most ten rounds, about
    // 70 seconds in all. A batch that finishes within the first wait leaves `waited` false.
    for (int i = 0; i < 10 && batch.wait_for(std::chrono::minutes(waited ? 0 : 1) + std::chrono::seconds(1)) ==
                                  std::future_status::timeout;
         ++i) {
        waited = true;
        // With O_NONBLOCK, opening a pipe for writing fails at once when nobody is reading, so the
        // test cannot block here itself. When it succeeds, a reader is there, and closing gives
        // that reader its end of file.
        const int fd = open(fixtures::utf8(dir / "pipe.jpg").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
    }
    EXPECT_FALSE(waited) << "the batch waited on the named pipe";
    const std::vector<PhotoOutcome> outcomes = batch.get();

    ASSERT_EQ(outcomes.size(), photos.size());
    EXPECT_TRUE(outcomes[0].written());
    EXPECT_EQ(outcomes[1].failure, "Failed to resize: \"pipe.jpg\" is a named pipe, not a photo file");
    EXPECT_EQ(outcomes[2].failure, "Failed to resize: \"link-to-pipe.jpg\" is a named pipe, not a photo file");
    EXPECT_EQ(outcomes[3].failure, "Failed to resize: \"folder.heic\" is a folder, not a photo file");
    EXPECT_TRUE(outcomes[4].written());
    EXPECT_EQ(written_names(outcomes), (std::vector<std::string>{"first_web.jpg", "last_web.jpg"}));
}

// What a batch killed midway left in its folder goes with the next batch into that folder; what
// merely looks alike stays.
TEST(Batch, TheNextBatchRemovesWhatAKilledOneLeft)
{
    ScratchDir dir;
    write_photo(dir / "a.png", 30, 20);
    fs::create_directory(dir / "out");
    const std::vector<std::uint8_t> half_a_jpeg = {0xff, 0xd8, 0xff, 0xe0};
    // This name and the next share the leading dot, the sixteen hex digits, the ".part" ending and
    // the content. They differ in the middle: "a_web.jpg" is an output name of this batch,
    // "holiday.mov" is not.
    fixtures::write_bytes(dir / "out" / ".a_web.jpg.00c0ffee00c0ffee.part", half_a_jpeg);
    fixtures::write_bytes(dir / "out" / ".holiday.mov.00c0ffee00c0ffee.part", half_a_jpeg);
    const std::vector<PhotoOutcome> outcomes = run_batch({dir / "a.png"}, dir / "out", 100);
    ASSERT_TRUE(outcomes[0].written()) << outcomes[0].failure;
    EXPECT_FALSE(fs::exists(dir / "out" / ".a_web.jpg.00c0ffee00c0ffee.part"));
    EXPECT_TRUE(fs::exists(dir / "out" / ".holiday.mov.00c0ffee00c0ffee.part"));
    EXPECT_TRUE(fs::exists(dir / "out" / "a_web.jpg"));
}

// Each photo's path swapped again and again between a JPEG and a named pipe while batches
// convert them: a conversion that opened the path a second time by name would meet the pipe
// and wait for a writer for ever. Every photo is written whole or fails, and no batch blocks.
TEST(Batch, APathSwappedForANamedPipeMidwayNeverBlocks)
{
    ScratchDir dir;
    fs::create_directory(dir / "out");
    std::vector<fs::path> photos;
    for (int i = 0; i < 4; ++i) {
        const fs::path photo = dir / ("photo" + std::to_string(i) + ".jpg");
        fixtures::make_image(900, 700, 3, [](int x, int y, int c) { return (x * 7 + y * 3 + c * 50) & 0xff; })
            .jpegsave(fixtures::utf8(photo).c_str());
        // `concat` appends to the path it is called on, so a copy of `photo` is extended each
        // time. Each photo ends up with three names: photo0.jpg, photo0.jpg.jpeg and
        // photo0.jpg.pipe.
        fs::copy_file(photo, fs::path(photo).concat(".jpeg"));
        ASSERT_EQ(mkfifo(fs::path(photo).concat(".pipe").c_str(), 0600), 0);
        photos.push_back(photo);
    }
    // Atomic because the swapper reads it while the test's thread clears it.
    std::atomic<bool> swapping{true};
    std::thread swapper([&] {
        // photo <- pipe, then photo <- JPEG again, for each photo in turn.
        for (std::size_t turn = 0; swapping; ++turn) {
            const fs::path& photo = photos[turn % photos.size()];
            // The turn picks the photo by its remainder and the direction by its quotient. With
            // four photos, turns 0 to 3 put the pipes in place and turns 4 to 7 the JPEGs: turn 5
            // is photo1, 5 / 4 = 1 is odd, so ".jpeg" comes in and the pipe goes back to ".pipe".
            const fs::path held = fs::path(photo).concat(turn / photos.size() % 2 ? ".jpeg" : ".pipe");
            const fs::path away = fs::path(photo).concat(turn / photos.size() % 2 ? ".pipe" : ".jpeg");
            // Between the two renames the photo's name does not exist, so a batch can meet a
            // missing file as well as a pipe.
            std::rename(photo.c_str(), away.c_str());
            std::rename(held.c_str(), photo.c_str());
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    auto batches = std::async(std::launch::async, [&] {
        std::vector<PhotoOutcome> all;
        // The clock is checked between batches, so the last one started still runs to its end
        // after the four seconds.
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
             std::chrono::steady_clock::now() < until;) {
            const std::vector<PhotoOutcome> outcomes = run_batch(photos, dir / "out", 300);
            all.insert(all.end(), outcomes.begin(), outcomes.end());
        }
        return all;
    });
    // The watchdog: past a minute the batches hang; writers on the pipes let them go, and fail.
    const bool hung = batches.wait_for(std::chrono::minutes(1)) == std::future_status::timeout;
    // The swapper is stopped and joined before any assertion can leave the test, since destroying
    // a thread that is still joinable ends the program. The names also stand still from here on.
    swapping = false;
    swapper.join();
    while (batches.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout)
        for (const fs::path& photo : photos)
            for (const char* end : {"", ".pipe", ".jpeg"}) {
                // A pipe may have stopped under the photo's own name or under ".pipe", so all
                // three names are tried. Without O_TRUNC, opening a JPEG this way leaves its
                // content alone.
                const int fd = open(fs::path(photo).concat(end).c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) close(fd);
            }
    // Checked only once the batches have ended: leaving earlier would block in the future's
    // destructor, which waits for the task.
    ASSERT_FALSE(hung) << "a batch blocked on a named pipe";
    const std::vector<PhotoOutcome> outcomes = batches.get();
    std::size_t written = 0;
    for (const PhotoOutcome& o : outcomes) {
        if (!o.written()) {
            EXPECT_THAT(o.failure, StartsWith("Failed to resize: ")) << o.failure;
            continue;
        }
        ++written;
        // The batches write to the same four outputs, so this loads the file as the last batch
        // left it, not a separate copy for each outcome.
        const vips::VImage copy = fixtures::load(o.output);
        EXPECT_EQ(copy.width(), 300);
        // 900 by 700 brought down to a longer side of 300 gives 700 * 300 / 900 = 233.3, rounded
        // to 233.
        EXPECT_EQ(copy.height(), 233);
    }
    // Together the two counts show that the swapping hit both ways; if every photo had been
    // written, or none, the run would prove nothing about the pipe.
    EXPECT_GT(written, 0u) << "no photo was ever converted";
    EXPECT_LT(written, outcomes.size()) << "no photo ever met the pipe";
}
#endif

}  // namespace
