// Threads lent to the conversions still running at a batch's end: what they are handed runs on
// them and a failure comes back to the conversion, and a photo whose rows they reduce, tiles
// they decode or lines they convert comes out as it does alone, whether its data are sound or
// damaged.
#include "imaging/heif/heic_layout.h"
#include "imaging/web_image.h"
#include "imaging/work/spare_threads.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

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

// `photo` with the coded data of one of its last tiles scrambled, as `name` in `dir`.
fs::path with_a_late_tile_damaged(const fs::path& photo, const fs::path& dir, const std::string& name)
{
    std::vector<std::uint8_t> bytes = fixtures::read_bytes(photo);
    VipsSource* source = vips_source_new_from_memory(bytes.data(), bytes.size());
    const std::optional<imaging::HeicLayout> layout = imaging::heic_layout(source);
    g_object_unref(source);
    if (!layout || layout->tiles.size() < 8 || layout->tiles.back().in_idat) throw std::logic_error("not a grid");
    const imaging::heif::Extent& extent = layout->tiles[layout->tiles.size() - 4].extents.front();
    for (std::uint64_t i = 8; i < extent.length; ++i) bytes[extent.offset + i] = static_cast<std::uint8_t>(i * 37);
    fixtures::write_bytes(dir / name, bytes);
    return dir / name;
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

// A JPEG of some detail, large enough that its reduction goes to a lent thread while it decodes,
// and the same file cut short, whose failure must read as it does alone.
std::vector<fs::path> jpegs(const fs::path& dir)
{
    const vips::VImage image = fixtures::make_image(1600, 1200, 3, [](int x, int y, int c) {
        return c == 0 ? x * 3 % 256 : c == 1 ? y * 5 % 256 : ((x / 16 + y / 16) % 2) * 200 + 20;
    });
    image.write_to_file(fixtures::utf8(dir / "detail.jpg").c_str());
    std::vector<std::uint8_t> bytes = fixtures::read_bytes(dir / "detail.jpg");
    bytes.resize(bytes.size() * 3 / 5);
    fixtures::write_bytes(dir / "cut.jpg", bytes);
    return {dir / "detail.jpg", dir / "cut.jpg"};
}

TEST(SpareThreads, ReduceAJpegWhileItDecodesIntoTheCopyItMakesAlone)
{
    fixtures::ScratchDir dir;
    for (const fs::path& photo : jpegs(dir.path)) {
        SCOPED_TRACE(photo.filename().string());
        const Outcome alone = outcome_of(photo, dir / "alone.jpg", nullptr);
        EXPECT_EQ(alone.failure.empty(), photo.filename() == "detail.jpg") << alone.failure;
        for (int round = 0; round < 2; ++round) {
            imaging::SpareThreads spare;
            Serving serving(spare, 2);
            const Outcome lent = outcome_of(photo, dir / "lent.jpg", &spare);
            EXPECT_TRUE(lent == alone) << "round " << round << ": " << lent.failure << " / " << alone.failure;
        }
    }
}

TEST(SpareThreads, ShareAPhotosTilesAndLinesIntoTheCopyItMakesAlone)
{
    REQUIRE_PHOTOS();
    fixtures::ScratchDir dir;
    const fs::path phone = fixtures::photos_dir() / "heic/iphone-xr_portrait_irot270_exif6.heic";
    // A camera's 10-bit grid of four tiles, whose exact conversion the lent threads share too.
    const fs::path camera = fixtures::photos_dir() / "heic/sony-a7siii_10bit-422_nclx.hif";
    // A tile late in the grid, likely a lent thread's, that the decoder refuses: the photo goes
    // to libheif as a whole, as it does alone.
    const std::vector<fs::path> photos = {phone, camera, with_a_late_tile_damaged(phone, dir.path, "damaged.heic")};
    for (const fs::path& photo : photos) {
        SCOPED_TRACE(photo.filename().string());
        const Outcome alone = outcome_of(photo, dir / "alone.jpg", nullptr);
        // Several rounds: which thread takes which tile differs from one to the next.
        for (int round = 0; round < 2; ++round) {
            imaging::SpareThreads spare;
            Serving serving(spare, 3);
            const Outcome lent = outcome_of(photo, dir / "lent.jpg", &spare);
            EXPECT_TRUE(lent == alone) << "round " << round << ": " << lent.failure << " / " << alone.failure;
        }
    }
}

}  // namespace
