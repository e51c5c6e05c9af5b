// Threads lent to the conversions still running at a batch's end: what they are handed runs on
// them and a failure comes back to the conversion, and a photo whose tiles they decode comes out
// as it does alone, whether its tiles are sound or one of them is damaged.
#include "imaging/spare_threads.h"
#include "imaging/web_image.h"

#include "fixtures.h"
#include "heif_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace hb = heif_builder;

// `count` threads serving `spare`, each already waiting for a task once this returns.
struct Serving {
    Serving(imaging::SpareThreads& spare, int count) : spare(spare)
    {
        for (int i = 0; i < count; ++i) threads.emplace_back([&spare] { spare.serve(); });
        while (spare.waiting() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Serving()
    {
        spare.close();
        for (std::thread& t : threads) t.join();
    }
    imaging::SpareThreads& spare;
    std::vector<std::thread> threads;
};

TEST(SpareThreads, RunWhatTheyAreHandedAndReportItsFailure)
{
    imaging::SpareThreads spare;
    {
        imaging::HandedTasks tasks(spare);
        EXPECT_FALSE(tasks.hand([] {})) << "nobody serves yet";
    }
    Serving serving(spare, 2);
    std::atomic<int> ran{0};
    std::atomic<bool> elsewhere{true};
    const std::thread::id here = std::this_thread::get_id();
    imaging::HandedTasks tasks(spare);
    ASSERT_TRUE(tasks.hand([&] {
        elsewhere = elsewhere && std::this_thread::get_id() != here;
        ++ran;
        throw std::runtime_error("a part failed");
    }));
    ASSERT_TRUE(tasks.hand([&] {
        elsewhere = elsewhere && std::this_thread::get_id() != here;
        ++ran;
    }));
    try {
        tasks.wait();
        ADD_FAILURE() << "the failure was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "a part failed");
    }
    EXPECT_EQ(ran, 2);
    EXPECT_TRUE(elsewhere);
    tasks.wait();  // reported once
    spare.close();
    EXPECT_EQ(spare.waiting(), 0);
    EXPECT_FALSE(tasks.hand([] {})) << "closed";
}

// Detail in every direction, so that a tile out of place shows.
vips::VImage picture(int width, int height)
{
    return fixtures::make_image(width, height, 3, [](int x, int y, int c) {
        if (c == 0) return x * 2 % 256;
        if (c == 1) return y * 3 % 256;
        return ((x / 8 + y / 8) % 2) * 160 + 40;
    });
}

// The copy's bytes, or why there is none.
struct Outcome {
    std::vector<std::uint8_t> copy;
    std::string failure;
    bool operator==(const Outcome&) const = default;
};

Outcome outcome_of(const fs::path& photo, const fs::path& out, imaging::SpareThreads* spare)
{
    Sharing sharing;
    sharing.spare = spare;
    try {
        resize_for_web(photo, out, 100, WebOutput{}, sharing);
    } catch (const std::exception& e) {
        return {{}, e.what()};
    }
    return {fixtures::read_bytes(out), {}};
}

TEST(SpareThreads, DecodeTilesIntoTheCopyThePhotoMakesAlone)
{
    fixtures::ScratchDir dir;
    std::vector<fs::path> photos;
    try {
        hb::File grid = hb::grid_file(picture(384, 256), 64, 377, 250);
        fixtures::write_bytes(dir / "grid.heic", hb::build(grid));
        photos.push_back(dir / "grid.heic");
        // A tile late in the grid, likely a lent thread's, that the decoder refuses: the photo
        // goes to libheif as a whole, which fails it as it does alone.
        hb::Item& tile = grid.items[20];
        for (std::size_t i = 4; i < tile.data.size(); ++i) tile.data[i] = static_cast<std::uint8_t>(i * 37);
        fixtures::write_bytes(dir / "damaged.heic", hb::build(grid));
        photos.push_back(dir / "damaged.heic");
    } catch (const std::exception& e) {
        vips_error_clear();
        GTEST_SKIP() << "libvips cannot write HEIC on this machine: " << e.what();
    }
    if (!fixtures::photos_dir().empty())
        photos.push_back(fixtures::photos_dir() / "heic/iphone-xr_portrait_irot270_exif6.heic");

    for (const fs::path& photo : photos) {
        SCOPED_TRACE(photo.filename().string());
        const Outcome alone = outcome_of(photo, dir / "alone.jpg", nullptr);
        EXPECT_EQ(alone.failure.empty(), photo.filename() != "damaged.heic") << alone.failure;
        // Several rounds: which thread takes which tile differs from one to the next.
        for (int round = 0; round < 3; ++round) {
            imaging::SpareThreads spare;
            Serving serving(spare, 3);
            const Outcome lent = outcome_of(photo, dir / "lent.jpg", &spare);
            EXPECT_TRUE(lent == alone) << "round " << round << ": " << lent.failure;
        }
    }
}

}  // namespace
