// A batch run side by side: which photos wait for which, that several jobs end byte for byte as
// one job does, and that the budget of decoded pixels keeps a huge photo to itself.
#include "batch/batch.h"
#include "batch/batch_order.h"
#include "imaging/common/vips_errors.h"

#include "fixtures.h"
#include "support/side_by_side.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using fixtures::ScratchDir;
using Waits = std::vector<std::vector<std::size_t>>;

Waits waits_of(const std::vector<fs::path>& photos, const fs::path& folder)
{
    std::vector<fs::path> outputs;
    for (const fs::path& photo : photos) outputs.push_back(output_path_for(folder, photo));
    return photos_to_wait_for(photos, outputs);
}

struct OrderCase {
    const char* name;
    std::vector<const char*> photos;  // relative; the output folder is "out"
    Waits waits;
};

TEST(BatchOrder, PhotosThatMayShareAFileWaitForTheLatestEarlierOne)
{
    const OrderCase cases[] = {
        {"independent", {"a.jpg", "b.jpg", "c.png"}, {{}, {}, {}}},
        {"same stem in two folders", {"x/IMG.jpg", "y/IMG.png"}, {{}, {0}}},
        {"three of one stem", {"IMG.jpg", "IMG.png", "IMG.tif"}, {{}, {0}, {1}}},
        {"letter case", {"IMG.jpg", "other.jpg", "img.PNG"}, {{}, {}, {0}}},
        {"every letter's case", {"ABCDEFGHIJKLMNOPQRSTUVWXYZ.jpg", "abcdefghijklmnopqrstuvwxyz.png"}, {{}, {0}}},
        {"signs beside the letters keep apart", {"@[.jpg", "`{.png"}, {{}, {}}},
        {"letter case in another script", {"\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE.jpg", "\xD1\x84\xD0\xBE\xD1\x82\xD0\xBE.png"}, {{}, {0}}},
        {"reads an earlier photo's output", {"x.png", "out/x_web.jpg"}, {{}, {0}}},
        {"writes over an earlier photo's input", {"out/x_web.jpg", "x.png"}, {{}, {0}}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<fs::path> photos;
        for (const char* photo : c.photos) photos.push_back(fs::u8path(photo));
        EXPECT_EQ(waits_of(photos, "out"), c.waits);
    }
}

TEST(BatchOrder, TheCostliestStartFirstButNeverBeforeThoseTheyWaitFor)
{
    struct StartCase {
        const char* name;
        std::vector<std::int64_t> costs;
        Waits waits;
        std::vector<std::size_t> order;
    };
    const StartCase cases[] = {
        {"by cost", {1, 30, 20}, {{}, {}, {}}, {1, 2, 0}},
        {"equal costs keep their order", {5, 9, 5, 9}, {{}, {}, {}, {}}, {1, 3, 0, 2}},
        {"after the cheaper photo it waits for", {1, 30, 20}, {{}, {0}, {}}, {0, 1, 2}},
        {"a chain of waits", {1, 2, 30, 4}, {{}, {0}, {1}, {}}, {0, 1, 2, 3}},
        {"nothing to order", {}, {}, {}},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(start_order(c.costs, c.waits), c.order);
    }
}

TEST(BatchOrder, FollowsSymbolicLinksButLetsReadersOfOneFileRunTogether)
{
    ScratchDir dir;
    fixtures::write_flat_png(dir / "real.png", 4, 4);
    std::error_code error;
    fs::create_symlink(dir / "real.png", dir / "one.png", error);
    if (error) GTEST_SKIP() << "no symlinks here: " << error.message();
    fs::create_symlink(dir / "real.png", dir / "two.png");
    // Dangling until the first photo's copy is written.
    fs::create_symlink(dir / "out/x_web.jpg", dir / "alias.jpg");

    EXPECT_EQ(waits_of({dir / "one.png", dir / "two.png"}, dir / "out"), (Waits{{}, {}}));
    EXPECT_EQ(waits_of({dir / "x.png", dir / "alias.jpg"}, dir / "out"), (Waits{{}, {0}}));
    // The other way round: a photo read through a link to what a later photo writes.
    fs::create_directory(dir / "out");
    fixtures::write_flat_png(dir / "out/x_web.jpg", 4, 4);
    EXPECT_EQ(waits_of({dir / "alias.jpg", dir / "x.png"}, dir / "out"), (Waits{{}, {0}}));
}

// Every kind of outcome, the dependent photos among independent ones. `root` gets the files.
std::vector<fs::path> mixed_batch(const fs::path& root)
{
    for (const auto& [name, width] : std::map<std::string, int>{{"a/p1.png", 300}, {"a/p2.png", 120},
                                                                  {"b/IMG_1.jpg", 90}, {"a/IMG_2.jpg", 160},
                                                                  {"a/sel.png", 140}, {"b/IMG_2.png", 70},
                                                                  {"out/sel_web.jpg", 110}, {"a/old.png", 130},
                                                                  {"a/p3.png", 210}, {"a/p4.png", 50}})
        fixtures::write_flat_png(root / name, width, width * 2 / 3);
    fixtures::write_bytes(root / "a/IMG_1.png", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'h', 'o', 't', 'o'});
    fixtures::write_bytes(root / "out/old_web.jpg", {'o', 'l', 'd'});  // left by an earlier batch
    fixtures::write_bytes(root / "a/zero.png", {});
    return {
        root / "a/p1.png",
        root / "a/IMG_1.png",       // fails ...
        root / "a/p2.png",
        root / "b/IMG_1.jpg",       // ... so this one of the same stem is written
        root / "a/IMG_2.jpg",
        root / "a/sel.png",         // would replace the selected sel_web.jpg
        root / "b/IMG_2.png",       // would replace the copy made from a/IMG_2.jpg
        root / "out/sel_web.jpg",
        root / "a/missing.jpg",
        root / "a/old.png",         // replaces what an earlier batch left
        root / "a/p3.png",
        root / "a/zero.png",
        root / "a/p4.png",
    };
}

// What a user can see of a batch: each photo's line and every file in the output folder.
struct Seen {
    std::vector<std::string> lines;
    std::map<std::string, std::vector<std::uint8_t>> files;
    bool operator==(const Seen&) const = default;
};

Seen run_mixed_batch(const fs::path& root, int jobs)
{
    BatchSettings settings;
    settings.jobs = jobs;
    const std::vector<PhotoOutcome> outcomes = run_batch(mixed_batch(root), root / "out", 100, settings);
    Seen seen;
    const std::string root_text = fixtures::utf8(root);
    for (const PhotoOutcome& o : outcomes) {
        std::string line = fixtures::utf8(o.input.filename()) + ": " + (o.written() ? "written" : o.failure);
        for (std::size_t at; (at = line.find(root_text)) != std::string::npos;) line.replace(at, root_text.size(), "<root>");
        seen.lines.push_back(line);
    }
    for (const fs::path& file : fs::directory_iterator(root / "out"))
        seen.files[fixtures::utf8(file.filename())] = fixtures::read_bytes(file);
    return seen;
}

TEST(ParallelBatch, EndsByteForByteAsOneJobDoes)
{
    ScratchDir dir;
    const Seen one_job = run_mixed_batch(dir / "one", 1);
    ASSERT_EQ(one_job.lines.size(), 13u);
    EXPECT_EQ(one_job.lines[3], "IMG_1.jpg: written");
    EXPECT_EQ(one_job.lines[5], "sel.png: Not written, it would replace the selected photo sel_web.jpg");
    EXPECT_EQ(one_job.lines[6], "IMG_2.png: Not written, it would replace IMG_2_web.jpg made from IMG_2.jpg");
    EXPECT_EQ(one_job.lines[9], "old.png: written");
    EXPECT_NE(one_job.files.at("old_web.jpg").size(), 3u);

    // Several rounds, as a race need not show in each.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(run_mixed_batch(dir / ("many" + std::to_string(round)), 4), one_job);
    }
    // Again into the first folder, as a user pressing twice: only a copy written this time
    // blocks another of its stem, so the copy left by the first run does not refuse IMG_1.jpg.
    EXPECT_EQ(run_mixed_batch(dir / "one", 4), one_job);
}

TEST(ParallelBatch, AHugePhotoNeverConvertsAlongsideAnother)
{
    ScratchDir dir;
    fs::create_directory(dir / "out");
    SideBySide fake({{"s1", 30}, {"s2", 30}, {"huge", 500}, {"s3", 30}, {"s4", 30}, {"s5", 30}});
    std::vector<std::string> huge_saw;  // who else was converting while the huge one was
    BatchSettings settings;
    settings.jobs = 4;
    settings.memory_budget = 100;
    settings.convert = fake.converter([&](const std::string& name, std::unique_lock<std::mutex>& lock) {
        if (name == "huge") {
            huge_saw = fake.converting;
        } else {
            // A small photo stays until another one joins it, so that one converting alongside
            // the huge one would be seen.
            fake.wait_for_partner(lock);
            if (fake.is_converting("huge")) huge_saw = fake.converting;
        }
    });
    std::vector<fs::path> photos;
    for (const char* name : {"s1", "s2", "huge", "s3", "s4", "s5"}) photos.push_back(dir / name);

    BatchLoad load;
    run_batch(photos, dir / "out", 100, settings, &load);
    EXPECT_EQ(huge_saw, std::vector<std::string>{"huge"});
    EXPECT_EQ(load.peak_bytes, 500);
    // Small ones did convert side by side, never more than the budget holds.
    EXPECT_GE(load.peak_conversions, 2);
    EXPECT_LE(load.peak_conversions, 3);
}

TEST(ParallelBatch, ALargePhotoStartsBeforeAnyLaterOne)
{
    ScratchDir dir;
    fs::create_directory(dir / "out");
    // While "first" converts, "large" does not fit beside it, but the small ones would.
    SideBySide fake({{"first", 60}, {"large", 80}, {"s1", 10}, {"s2", 10}});
    std::vector<std::string> first_saw{"first"};  // who converted alongside "first"
    BatchSettings settings;
    settings.jobs = 3;
    settings.memory_budget = 100;
    settings.convert = fake.converter([&](const std::string& name, std::unique_lock<std::mutex>& lock) {
        if (name == "first") {
            // Waits for a partner, which may only come out of turn.
            fake.wait_for_partner(lock);
        } else if (fake.is_converting("first")) {
            first_saw = fake.converting;
        }
    });
    std::vector<fs::path> photos;
    for (const char* name : {"first", "large", "s1", "s2"}) photos.push_back(dir / name);

    run_batch(photos, dir / "out", 100, settings);
    EXPECT_EQ(first_saw, std::vector<std::string>{"first"});
}

// The order the photos start in is not the order anything is told in: the outcomes and the
// failures keep the selection's order, and the count rises by one per photo.
TEST(ParallelBatch, StartsTheCostliestFirstAndTellsInTheSelectionsOrder)
{
    ScratchDir dir;
    fs::create_directory(dir / "out");
    const std::map<std::string, std::int64_t> cost = {{"a", 10}, {"b", 500}, {"c", 20}, {"d", 300}, {"e", 0}};
    std::vector<std::string> started;
    std::vector<std::size_t> counts;
    BatchSettings settings;
    settings.jobs = 1;
    settings.cost = [&](const fs::path& photo) { return cost.at(fixtures::utf8(photo.filename())); };
    settings.convert = [&](const fs::path& input, const fs::path&, int, const WebOutput&, const Sharing&) {
        const std::string name = fixtures::utf8(input.filename());
        started.push_back(name);
        if (name == "b" || name == "c") throw std::runtime_error("failed " + name);
    };
    settings.photo_finished = [&](std::size_t finished) { counts.push_back(finished); };
    std::vector<fs::path> photos;
    for (const char* name : {"a", "b", "c", "d", "e"}) photos.push_back(dir / name);

    const std::vector<PhotoOutcome> outcomes = run_batch(photos, dir / "out", 100, settings);
    EXPECT_EQ(started, (std::vector<std::string>{"b", "d", "c", "a", "e"}));
    ASSERT_EQ(outcomes.size(), photos.size());
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        EXPECT_EQ(outcomes[i].input, photos[i]);
        failures.push_back(outcomes[i].failure);
    }
    EXPECT_EQ(failures, (std::vector<std::string>{"", "failed b", "failed c", "", ""}));
    EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
}

// Cores the batch does not convert on go to each conversion's decoder.
TEST(ParallelBatch, SpareCoresGoToTheDecoder)
{
    ScratchDir dir;
    fs::create_directory(dir / "out");
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    struct Case {
        int jobs;
        std::size_t photos;
        int decoder_threads;
    };
    for (const Case& c : {Case{1, 3, cores}, Case{0, 1, cores}, Case{cores, 2 * std::size_t(cores), 1},
                          Case{2, 5, std::max(1, cores / 2)}}) {
        SCOPED_TRACE(testing::Message() << c.jobs << " jobs, " << c.photos << " photos");
        std::mutex mutex;
        std::vector<int> seen;
        BatchSettings settings;
        settings.jobs = c.jobs;
        settings.convert = [&](const fs::path&, const fs::path&, int, const WebOutput&, const Sharing& sharing) {
            std::lock_guard lock(mutex);
            seen.push_back(sharing.decoder_threads);
        };
        std::vector<fs::path> photos;
        for (std::size_t i = 0; i < c.photos; ++i) photos.push_back(dir / ("p" + std::to_string(i)));
        run_batch(photos, dir / "out", 100, settings);
        EXPECT_EQ(seen, std::vector<int>(c.photos, c.decoder_threads));
    }
}

TEST(ParallelBatch, RealConversionsAreAdmittedByWhatTheyHold)
{
    ScratchDir dir;
    fs::create_directory(dir / "out");
    const std::vector<fs::path> photos = {dir / "a.png", dir / "b.png", dir / "c.png"};
    fixtures::write_flat_png(photos[0], 40, 30);
    fixtures::write_flat_png(photos[1], 90, 70);
    fixtures::write_flat_png(photos[2], 20, 10);

    BatchSettings settings;
    settings.jobs = 3;
    settings.memory_budget = 1;  // every photo is beyond it, so each runs alone
    BatchLoad load;
    for (const PhotoOutcome& o : run_batch(photos, dir / "out", 50, settings, &load)) EXPECT_TRUE(o.written()) << o.failure;
    EXPECT_EQ(load.peak_conversions, 1);
    // Alone, the largest one's count: at least its pixels as RGB, below twice that with its copy.
    EXPECT_GE(load.peak_bytes, 90 * 70 * 3);
    EXPECT_LT(load.peak_bytes, 2 * 90 * 70 * 3);
}

}  // namespace

namespace {

// A batch of fewer photos than cores gives the spare ones to each photo's decoder: a camera's
// grid then decodes its tiles side by side and converts its lines on several threads, and the
// copy is the one a conversion on one thread makes.
TEST(BatchSpareCores, ACameraPhotoComesOutAsOnOneThread)
{
    REQUIRE_PHOTOS();
    const fs::path camera = fixtures::photos_dir() / "heic/sony-a7siii_10bit-422_nclx.hif";
    ScratchDir dir;
    fs::create_directory(dir / "out");
    ASSERT_TRUE(resize_for_web(camera, dir / "one_thread.jpg", 600, WebOutput{}, Sharing{{}, 1}));
    const fs::path small = dir / "small.png";
    fixtures::write_flat_png(small, 40, 30);
    const std::vector<PhotoOutcome> outcomes = run_batch({camera, small}, dir / "out", 600);
    ASSERT_TRUE(outcomes[0].written()) << outcomes[0].failure;
    EXPECT_EQ(fixtures::read_bytes(outcomes[0].output), fixtures::read_bytes(dir / "one_thread.jpg"));
}

// libvips keeps one error text for the whole process; a HEIC that converts fine may leave a
// line about its own file in it, which a later photo's failure must not report as its cause.
TEST(BatchMessages, AFailureNeverCarriesAnotherPhotosError)
{
    const fs::path photos = fixtures::photos_dir();
    if (photos.empty()) GTEST_SKIP() << "the sample photos are not here";
    const fs::path heic = photos / "heic/iphone-xr_portrait_irot270_exif6.heic";
    ScratchDir dir;
    fs::create_directory(dir / "out");
    // An interlaced PNG cut short, for which libvips has no words of its own.
    void* data = nullptr;
    std::size_t size = 0;
    fixtures::make_image(64, 64, 3, [](int x, int y, int c) { return (x * 7 + y * 13 + c * 29) % 256; })
        .write_to_buffer(".png", &data, &size, vips::VImage::option()->set("interlace", true));
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    fixtures::write_bytes(dir / "cut.png", {bytes, bytes + size / 2});
    g_free(data);

    BatchSettings one_at_a_time;
    one_at_a_time.jobs = 1;
    const std::vector<PhotoOutcome> outcomes = run_batch({heic, dir / "cut.png"}, dir / "out", 300, one_at_a_time);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(outcomes[0].written()) << outcomes[0].failure;
    EXPECT_FALSE(outcomes[1].written());
    EXPECT_EQ(outcomes[1].failure.find("iphone-xr"), std::string::npos) << outcomes[1].failure;
}

// Another conversion's lines in the shared error text, and that conversion still inside
// libvips when this photo fails: the reason is the one the photo gives alone.
TEST(BatchMessages, AFailureGivesItsOwnReasonWhileAnotherConversionRuns)
{
    ScratchDir dir;
    fs::create_directory(dir / "out");
    // A JPEG that ends after its first marker fails inside libvips, with words of libjpeg's.
    const fs::path missing = dir / "cut.jpg";
    fixtures::write_bytes(missing, {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F'});
    std::string alone;
    try {
        resize_for_web(missing, dir / "out/a_web.jpg", 100);
    } catch (const std::exception& e) {
        alone = e.what();
    }
    ASSERT_FALSE(alone.empty());

    std::mutex mutex;
    std::condition_variable changed;
    bool written = false;
    std::thread other([&] {
        imaging::VipsErrorTurn turn;
        vips_error("vipspng", "%s", "trouble of another photo");
        {
            std::lock_guard lock(mutex);
            written = true;
        }
        changed.notify_all();
        // Stays inside a while, so the failing photo meets it there or just after it left.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return written; });
    }
    std::string beside;
    try {
        resize_for_web(missing, dir / "out/a_web.jpg", 100);
    } catch (const std::exception& e) {
        beside = e.what();
    }
    other.join();
    EXPECT_EQ(beside, alone);
}

}  // namespace
