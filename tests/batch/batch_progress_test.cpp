// What a batch tells while it runs, and how it stops early: counts that rise one by one from
// the converting threads, and a stop that lets running photos finish and starts no other.
#include "batch/batch.h"

#include "fixtures.h"

#include <gtest/gtest.h>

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

}  // namespace
