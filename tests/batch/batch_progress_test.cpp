// What a batch tells while it runs, and how it stops early: counts that rise one by one from
// the converting threads, the share of the work done as rows are decoded, and a stop that
// starts no further photo and stops those converting between rows.
#include "batch/batch.h"
#include "imaging/work/decode_watch.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using fixtures::ScratchDir;

struct StopCase {
    const char* name;
    int jobs;
};

class StoppedBatch : public testing::TestWithParam<StopCase> {};

TEST_P(StoppedBatch, RunningPhotosFinishAndNoOtherStarts)
{
    ScratchDir dir;
    fs::create_directory(dir / "out");
    std::vector<fs::path> photos;
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg", "g.jpg", "h.jpg"})
        photos.push_back(dir / name);

    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable stopped;
    std::vector<std::string> started;
    std::vector<std::size_t> counts;
    bool converted_after_stop = false;
    BatchSettings settings;
    settings.jobs = GetParam().jobs;
    settings.stop = &stop;
    settings.convert = [&](const fs::path& input, const fs::path&, int, const WebOutput&, const Sharing&) {
        const std::string name = fixtures::utf8(input.filename());
        std::unique_lock lock(mutex);
        converted_after_stop = converted_after_stop || stop.load();
        started.push_back(name);
        if (name == "c.jpg") {
            stop = true;  // as if the window closed while c converts
            stopped.notify_all();
        } else if (settings.jobs > 1) {
            // a and b are still converting beside c when the batch stops: their threads take
            // nothing else before, so the one left takes c.
            stopped.wait(lock, [&] { return stop.load(); });
        }
    };
    settings.photo_finished = [&](std::size_t finished) { counts.push_back(finished); };

    const std::vector<PhotoOutcome> outcomes = run_batch(photos, dir / "out", 100, settings);

    ASSERT_EQ(outcomes.size(), photos.size());
    std::size_t written = 0;
    for (const PhotoOutcome& outcome : outcomes) {
        const std::string name = fixtures::utf8(outcome.input.filename());
        const bool was_started = std::find(started.begin(), started.end(), name) != started.end();
        EXPECT_EQ(outcome.written(), was_started) << name;
        if (!was_started) {
            EXPECT_EQ(outcome.failure, NOT_STARTED) << name;
        }
        written += outcome.written();
    }
    // One count per photo converted, counting up from 1.
    std::vector<std::size_t> expected(written);
    std::iota(expected.begin(), expected.end(), std::size_t{1});
    EXPECT_EQ(counts, expected);
    if (settings.jobs == 1) {
        EXPECT_FALSE(converted_after_stop);
        EXPECT_EQ(started, (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
    } else {
        // Those running beside c finish (one taken just as c stopped the batch may not start at
        // all); no photo after them starts.
        const std::vector<std::string> beside_c = {"a.jpg", "b.jpg", "c.jpg"};
        std::sort(started.begin(), started.end());
        EXPECT_TRUE(std::includes(beside_c.begin(), beside_c.end(), started.begin(), started.end()))
            << testing::PrintToString(started);
        EXPECT_TRUE(std::binary_search(started.begin(), started.end(), "c.jpg"));
    }
}

INSTANTIATE_TEST_SUITE_P(, StoppedBatch, testing::Values(StopCase{"OneJob", 1}, StopCase{"ThreeJobs", 3}),
                         [](const testing::TestParamInfo<StopCase>& info) { return info.param.name; });

TEST(BatchProgress, FailuresCountAndAnUnsetStopChangesNothing)
{
    ScratchDir dir;
    fs::create_directory(dir / "out");
    const std::vector<fs::path> photos = {dir / "a.png", dir / "missing.png", dir / "b.png"};
    fixtures::write_flat_png(photos[0], 40, 30);
    fixtures::write_flat_png(photos[2], 20, 10);
    const std::atomic<bool> never{false};
    std::vector<std::size_t> counts;
    BatchSettings settings;
    settings.stop = &never;
    settings.photo_finished = [&](std::size_t finished) { counts.push_back(finished); };

    const std::vector<PhotoOutcome> outcomes = run_batch(photos, dir / "out", 10, settings);
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_TRUE(outcomes[0].written()) << outcomes[0].failure;
    EXPECT_FALSE(outcomes[1].written());
    EXPECT_NE(outcomes[1].failure, NOT_STARTED);
    EXPECT_TRUE(outcomes[2].written()) << outcomes[2].failure;
    EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2, 3}));
}

// Photos that finish at the same moment, rounds of them held behind a barrier: their counts still
// come one call at a time, each one more than the last.
TEST(BatchProgress, PhotosFinishingTogetherStillCountUpOneAtATime)
{
    constexpr int JOBS = 4, ROUNDS = 6;
    ScratchDir dir;
    fs::create_directory(dir / "out");
    std::vector<fs::path> photos;
    for (int i = 0; i < JOBS * ROUNDS; ++i) photos.push_back(dir / ("p" + std::to_string(i) + ".jpg"));

    std::barrier together(JOBS);
    std::atomic<int> calls_inside{0};
    std::mutex counts_mutex;
    bool overlapped = false;
    std::vector<std::size_t> counts;
    BatchSettings settings;
    settings.jobs = JOBS;
    settings.convert = [&](const fs::path&, const fs::path&, int, const WebOutput&, const Sharing&) { together.arrive_and_wait(); };
    settings.photo_finished = [&](std::size_t finished) {
        const bool another_inside = calls_inside.fetch_add(1) != 0;
        {
            std::lock_guard lock(counts_mutex);  // so that a slip shows as a failure, not a crash
            overlapped = overlapped || another_inside;
            counts.push_back(finished);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // long enough for another to come in
        calls_inside.fetch_sub(1);
    };
    run_batch(photos, dir / "out", 100, settings);

    EXPECT_FALSE(overlapped) << "two counts were reported at once";
    std::vector<std::size_t> expected(photos.size());
    std::iota(expected.begin(), expected.end(), std::size_t{1});
    EXPECT_EQ(counts, expected);
}

// Photos weighed by their costs: each moves the share done as its rows are decoded, the share
// is at a photo's end what the photos done weigh, and the last call says exactly 1.
TEST(BatchProgress, TheWorkDoneRisesWithEachPhotosRowsByItsWeight)
{
    ScratchDir dir;
    fs::create_directory(dir / "out");
    const std::vector<fs::path> photos = {dir / "small.jpg", dir / "large.jpg"};
    std::mutex mutex;
    std::vector<double> told;
    std::vector<double> at_start;  // the share done as each photo starts
    BatchSettings settings;
    settings.jobs = 1;
    settings.cost = [](const fs::path& photo) { return photo.filename() == "large.jpg" ? 3'000'000 : 1'000'000; };
    settings.convert = [&](const fs::path&, const fs::path&, int, const WebOutput&, const Sharing& sharing) {
        {
            std::lock_guard lock(mutex);
            at_start.push_back(told.empty() ? 0.0 : told.back());
        }
        ASSERT_NE(sharing.watch, nullptr);
        for (int row = 1; row <= 100; ++row) sharing.watch->decoded(row, 100);
    };
    settings.work_done = [&](double done) {
        std::lock_guard lock(mutex);
        told.push_back(done);
    };

    run_batch(photos, dir / "out", 100, settings);

    ASSERT_EQ(at_start.size(), 2u);
    EXPECT_EQ(at_start[0], 0.0);
    EXPECT_NEAR(at_start[1], 0.75, 1e-9);  // the large one, started first, is three quarters
    ASSERT_GT(told.size(), 100u);  // a hundredth of a photo's rows is more than a thousandth of the batch
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()) && std::adjacent_find(told.begin(), told.end()) == told.end())
        << "not rising";
    EXPECT_EQ(told.back(), 1.0);
    EXPECT_LT(told[told.size() - 2], 1.0);
}

// A photo of the size written, as a JPEG or as a PNG (which libvips decodes).
struct MadePhoto {
    const char* name;
    void (*write)(const fs::path& file, int width, int height);
};

void PrintTo(const MadePhoto& photo, std::ostream* out) { *out << photo.name; }

void write_made_jpeg(const fs::path& file, int width, int height)
{
    (vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) + 90)
        .cast(VIPS_FORMAT_UCHAR)
        .jpegsave(fixtures::utf8(file).c_str());
}

void write_made_png(const fs::path& file, int width, int height) { fixtures::write_flat_png(file, width, height); }

const MadePhoto MADE_PHOTOS[] = {{"Jpeg", write_made_jpeg}, {"Png", write_made_png}};

class LargePhoto : public testing::TestWithParam<MadePhoto> {};

// A batch of one large photo moves the share done before the photo is, up to exactly 1.
TEST_P(LargePhoto, ItsRowsMoveTheWorkBeforeItIsDone)
{
    ScratchDir dir;
    fs::create_directory(dir / "out");
    const fs::path photo = dir / "large.img";
    GetParam().write(photo, 3000, 2000);
    std::mutex mutex;
    std::vector<double> told;
    std::size_t told_before_done = 0;
    BatchSettings settings;
    settings.work_done = [&](double done) {
        std::lock_guard lock(mutex);
        told.push_back(done);
    };
    settings.photo_finished = [&](std::size_t) {
        std::lock_guard lock(mutex);
        told_before_done = told.size();
    };

    const std::vector<PhotoOutcome> outcomes = run_batch({photo}, dir / "out", 300, settings);

    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].written()) << outcomes[0].failure;
    ASSERT_GE(told_before_done, 2u);
    EXPECT_GT(told.front(), 0.0);
    EXPECT_LT(told[told_before_done - 2], 1.0);
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()) && std::adjacent_find(told.begin(), told.end()) == told.end());
    EXPECT_EQ(told.back(), 1.0);
}

// Stopped while a large photo's rows are being decoded, the batch stops it there: nothing of it
// is written, the copy made before stays whole, and no temporary file is left.
TEST_P(LargePhoto, AStopEndsItBetweenRowsAndLeavesOnlyWholeCopies)
{
    ScratchDir dir;
    fs::create_directory(dir / "out");
    const std::vector<fs::path> photos = {dir / "first.png", dir / "large.img", dir / "last.png"};
    fixtures::write_flat_png(photos[0], 40, 30);
    GetParam().write(photos[1], 3000, 2000);
    fixtures::write_flat_png(photos[2], 40, 30);
    std::atomic<bool> stop{false};
    double last_told = 0;
    BatchSettings settings;
    settings.jobs = 1;
    settings.cost = nullptr;  // in their order, each a third of the work
    settings.stop = &stop;
    settings.work_done = [&](double done) {
        last_told = done;
        if (done > 0.34) stop = true;  // the large photo's first rows are in
    };

    const std::vector<PhotoOutcome> outcomes = run_batch(photos, dir / "out", 300, settings);

    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_TRUE(outcomes[0].written()) << outcomes[0].failure;
    EXPECT_EQ(outcomes[1].failure, NOT_STARTED);
    EXPECT_EQ(outcomes[2].failure, NOT_STARTED);
    EXPECT_LT(last_told, 0.5) << "the large photo was decoded to its end";
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir / "out")) left.push_back(fixtures::utf8(entry.path().filename()));
    EXPECT_EQ(left, std::vector<std::string>{"first_web.jpg"});
    const vips::VImage copy = fixtures::load(dir / "out" / "first_web.jpg");
    EXPECT_EQ(copy.width(), 40);
    EXPECT_EQ(copy.height(), 30);
}

INSTANTIATE_TEST_SUITE_P(, LargePhoto, testing::ValuesIn(MADE_PHOTOS),
                         [](const testing::TestParamInfo<MadePhoto>& info) { return info.param.name; });

}  // namespace
