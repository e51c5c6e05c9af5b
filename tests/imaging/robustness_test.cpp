// Hostile and repeated input: files declaring absurd sizes, and one process converting the
// same photos over and over. Both are measured in a fresh child process, where the peak
// memory belongs to the conversion alone.
#include "imaging/input/photo_gate.h"
#include "imaging/web_image.h"

#include "fixtures.h"
#include "support/child_process.h"
#include "support/process_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator hooks (GCC ships the runtime but not this header).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
std::size_t __sanitizer_get_current_allocated_bytes();
}
#define KESTROVA_HEAP_HOOKS 1
#else
#include <malloc.h>
#endif

namespace {

namespace fs = std::filesystem;
using fixtures::flat_image;
using fixtures::make_image;
using fixtures::ScratchDir;
using testing::HasSubstr;
using testing::StartsWith;

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Live heap bytes and their high-water mark, as the sanitizer's allocator sees every call
// (they stay 0 in a build without it).
std::atomic<long long> heap_live{0}, heap_peak{0};

#ifdef KESTROVA_HEAP_HOOKS

void on_malloc(const volatile void*, std::size_t size)
{
    const long long now = heap_live += static_cast<long long>(size);
    long long peak = heap_peak;
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
}

void on_free(const volatile void* p)
{
    heap_live -= static_cast<long long>(__sanitizer_get_allocated_size(p));
}
#endif

// Bytes allocated with malloc and not yet freed, whichever allocator is in use. glibc's
// figure (all arenas, plus blocks too large for them) is exact only with its per-thread
// cache turned off: it counts blocks waiting in that cache as in use.
long long heap_in_use()
{
#ifdef KESTROVA_HEAP_HOOKS
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
#endif
}

// ---------------------------------------------------------------------------------------------
// Decompression bombs: a few hundred bytes declaring more pixels than any photo has.

std::vector<std::uint8_t> saved(const vips::VImage& image, const char* suffix)
{
    void* data = nullptr;
    std::size_t size = 0;
    const_cast<vips::VImage&>(image).write_to_buffer(suffix, &data, &size);
    std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    g_free(data);
    return bytes;
}

void put_be(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value, int width)
{
    for (int i = 0; i < width; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

std::size_t find(const std::vector<std::uint8_t>& bytes, const std::string& what)
{
    const auto at = std::search(bytes.begin(), bytes.end(), what.begin(), what.end(),
                                [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
    if (at == bytes.end()) throw std::runtime_error("no " + what + " in the fixture");
    return static_cast<std::size_t>(at - bytes.begin());
}

// The frame header's height and width (SOF0: length, precision, then height and width).
std::vector<std::uint8_t> jpeg_bomb(int width, int height)
{
    std::vector<std::uint8_t> jpeg = saved(make_image(64, 48, 3, [](int x, int y, int) { return x * y; }), ".jpg");
    const std::size_t sof = find(jpeg, "\xff\xc0");
    put_be(jpeg, sof + 5, static_cast<std::uint32_t>(height), 2);
    put_be(jpeg, sof + 7, static_cast<std::uint32_t>(width), 2);
    return jpeg;
}

// IHDR's width and height, with its checksum put right so that only the size is wrong.
std::vector<std::uint8_t> png_bomb(int width, int height)
{
    std::vector<std::uint8_t> png = saved(flat_image(8, 8, {10, 20, 30}), ".png");
    const std::size_t ihdr = find(png, "IHDR");
    put_be(png, ihdr + 4, static_cast<std::uint32_t>(width), 4);
    put_be(png, ihdr + 8, static_cast<std::uint32_t>(height), 4);
    put_be(png, ihdr + 17, fixtures::crc32(&png[ihdr], 17), 4);
    return png;
}

// Every image spatial extent property ("ispe": version and flags, width, height).
std::vector<std::uint8_t> heic_bomb(int width, int height)
{
    std::vector<std::uint8_t> heic =
        saved(make_image(64, 48, 3, [](int x, int y, int) { return x + y; }), ".heic[compression=hevc,Q=30]");
    const std::string ispe = "ispe";
    for (auto at = std::search(heic.begin(), heic.end(), ispe.begin(), ispe.end()); at != heic.end();
         at = std::search(at + 1, heic.end(), ispe.begin(), ispe.end())) {
        const std::size_t i = static_cast<std::size_t>(at - heic.begin());
        put_be(heic, i + 8, static_cast<std::uint32_t>(width), 4);
        put_be(heic, i + 12, static_cast<std::uint32_t>(height), 4);
    }
    return heic;
}

// The first image descriptor's width and height (little-endian, after its left and top).
std::vector<std::uint8_t> gif_bomb(int width, int height)
{
    std::vector<std::uint8_t> gif = saved(flat_image(30, 20, {200, 30, 30}), ".gif");
    const std::size_t descriptor = find(gif, std::string("\x2c\x00\x00\x00\x00", 5));
    for (const auto& [at, value] : {std::pair{descriptor + 5, width}, {descriptor + 7, height}}) {
        gif.at(at) = static_cast<std::uint8_t>(value & 0xff);
        gif.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
    }
    return gif;
}

// A blank lossless WebP codes every pixel in no bits at all; only the sizes need to change:
// the bitstream's 14-bit width and height (minus one, after the 0x2f signature) and, when
// there is an extended header, its 24-bit canvas size (minus one).
std::vector<std::uint8_t> webp_bomb(int width, int height)
{
    std::vector<std::uint8_t> webp = saved(flat_image(16, 16, {0, 0, 0}), ".webp[lossless]");
    const std::string extended = "VP8X";
    if (std::search(webp.begin(), webp.end(), extended.begin(), extended.end()) != webp.end()) {
        const std::size_t canvas = find(webp, extended) + 12;
        for (int i = 0; i < 3; ++i) {
            webp.at(canvas + i) = static_cast<std::uint8_t>((width - 1) >> (8 * i));
            webp.at(canvas + 3 + i) = static_cast<std::uint8_t>((height - 1) >> (8 * i));
        }
    }
    const std::size_t header = find(webp, "VP8L") + 8;
    if (webp.at(header) != 0x2f) throw std::runtime_error("no lossless bitstream in the fixture");
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= std::uint32_t{webp.at(header + 1 + i)} << (8 * i);
    bits = (bits & 0xf0000000u) | static_cast<std::uint32_t>(width - 1) | static_cast<std::uint32_t>(height - 1) << 14;
    for (int i = 0; i < 4; ++i) webp.at(header + 1 + i) = static_cast<std::uint8_t>(bits >> (8 * i));
    return webp;
}

struct Bomb {
    const char* name;
    std::function<std::vector<std::uint8_t>()> make;
    std::vector<std::string> cause;  // what the failure must name
    friend void PrintTo(const Bomb& bomb, std::ostream* out) { *out << bomb.name; }
};

class DecompressionBomb : public testing::TestWithParam<Bomb> {};

// Where the header is ours to read (JPEG, PNG) the message names the size and our limit; HEIF
// headers are libheif's, which refuses them first, naming the size and its own limit. Images
// within the limit whose file is far too small for them are refused by their density.
const std::string LIMIT = std::to_string(imaging::MAX_INPUT_PIXELS);
INSTANTIATE_TEST_SUITE_P(
    , DecompressionBomb,
    testing::Values(Bomb{"Jpeg65000x65000", [] { return jpeg_bomb(65000, 65000); }, {"65000x65000", LIMIT}},
                    Bomb{"Jpeg16500x16500", [] { return jpeg_bomb(16500, 16500); }, {"16500x16500", LIMIT}},
                    Bomb{"Png30000x30000", [] { return png_bomb(30000, 30000); }, {"30000x30000", LIMIT}},
                    Bomb{"Png1000000x1000", [] { return png_bomb(1000000, 1000); }, {"1000000x1000", LIMIT}},
                    // Exactly at the limit is within it (then refused by density); one column more is not.
                    Bomb{"PngAtTheLimit18000x15000", [] { return png_bomb(18000, 15000); }, {"18000x15000", "pixels a byte"}},
                    Bomb{"PngPastTheLimit18001x15000", [] { return png_bomb(18001, 15000); }, {"18001x15000", LIMIT}},
                    Bomb{"Heic20000x20000", [] { return heic_bomb(20000, 20000); }, {"20000x20000"}},
                    Bomb{"Heic60000x40000", [] { return heic_bomb(60000, 40000); }, {"60000x40000"}},
                    // Within the limit, but with next to no data for their pixels.
                    Bomb{"GifFrame13000x13000", [] { return gif_bomb(13000, 13000); }, {"13000x13000", "pixels a byte"}},
                    Bomb{"BlankWebp16000x16000", [] { return webp_bomb(16000, 16000); }, {"16000x16000", "pixels a byte"}}),
    [](const testing::TestParamInfo<Bomb>& info) { return info.param.name; });

constexpr long MAX_RSS_GROWTH_KB = 64 * 1024;      // a declared image would need gigabytes
constexpr long long MAX_HEAP_GROWTH = 16 << 20;

TEST_P(DecompressionBomb, FailsFromTheHeaderWithoutALargeAllocation)
{
    const Bomb& bomb = GetParam();
    ScratchDir dir;
    const std::vector<std::uint8_t> bytes = bomb.make();
    ASSERT_LT(bytes.size(), 4096u);
    fixtures::write_bytes(dir / "bomb", bytes);

    std::string causes;
    for (const std::string& c : bomb.cause) causes += c + "\n";
    const ChildResult child = run_test_in_child("BombChild.DISABLED_ConvertsOnce",
                                                {"KESTROVA_BOMB=" + fixtures::utf8(dir / "bomb"),
                                                 "KESTROVA_BOMB_CAUSES=" + causes});
    EXPECT_EQ(child.exit_code, 0) << child.output;
    // The figures the child measured, for the log.
    const std::size_t line = child.output.find("bomb: ");
    if (line != std::string::npos) std::printf("%s\n", child.output.substr(line, child.output.find('\n', line) - line).c_str());
    EXPECT_EQ(dir.entries(), std::vector<fs::path>{"bomb"});
}

TEST(BombChild, DISABLED_ConvertsOnce)
{
    if (!in_child()) GTEST_SKIP() << "runs as the child of DecompressionBomb";
    const fs::path bomb = env("KESTROVA_BOMB");
    const fs::path out = bomb.parent_path() / "out.jpg";
#ifdef KESTROVA_HEAP_HOOKS
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#endif
    const long rss_before = current_rss_kb();
    heap_live = 0;
    heap_peak = 0;
    const auto start = std::chrono::steady_clock::now();
    std::string message = "(converted)";
    try {
        resize_for_web(bomb, out, 1200);
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long rss_growth = peak_rss_kb() - rss_before;
    std::printf("bomb: %.3f s, peak RSS %+ld KB, peak heap %+lld KB: %s\n", seconds, rss_growth,
                static_cast<long long>(heap_peak) / 1024, message.c_str());

    EXPECT_THAT(message, StartsWith("Failed to resize: "));
    std::string causes = env("KESTROVA_BOMB_CAUSES");
    for (std::size_t at; (at = causes.find('\n')) != std::string::npos; causes.erase(0, at + 1))
        EXPECT_THAT(message, HasSubstr(causes.substr(0, at)));
    EXPECT_LT(rss_growth, MAX_RSS_GROWTH_KB);
#ifdef KESTROVA_HEAP_HOOKS
    EXPECT_LT(heap_peak, MAX_HEAP_GROWTH);
#endif
    EXPECT_FALSE(fs::exists(out));
}

// ---------------------------------------------------------------------------------------------
// Soak: the same photos, good and bad, converted 500 times by one process.

TEST(Soak, FiveHundredRoundsKeepDescriptorsAndMemoryFlat)
{
    // AddressSanitizer holds freed blocks back in a quarantine of up to 256 MB, which would
    // look like growth; without it, resident memory reflects what the conversion keeps.
    // glibc keeps up to 7 freed blocks of each small size in a cache per thread and counts
    // them as in use; with four threads those caches fill slowly, and the heap figure crept
    // up some 150 KB over 500 rounds with nothing leaked. Without the caches it stays flat.
    const auto added = [](const char* name, const std::string& options) {
        const std::string old = env(name);
        return std::string(name) + "=" + old + (old.empty() ? "" : ":") + options;
    };
    const ChildResult child =
        run_test_in_child("SoakChild.DISABLED_FiveHundredRounds",
                          {added("ASAN_OPTIONS", "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"),
                           added("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0")});
    EXPECT_EQ(child.exit_code, 0) << child.output;
    const std::size_t line = child.output.find("soak: ");
    if (line != std::string::npos) std::printf("%s", child.output.substr(line).c_str());
}

constexpr int ROUNDS = 500;
constexpr int SETTLED_ROUND = 100;
constexpr long long HEAP_TOLERANCE = 64 * 1024;  // 13 bytes a conversion
constexpr long RSS_WARM_UP_KB = 16 * 1024;
constexpr long RSS_TOLERANCE_KB = 2 * 1024;

TEST(SoakChild, DISABLED_FiveHundredRounds)
{
    if (!in_child()) GTEST_SKIP() << "runs as the child of Soak";
    ScratchDir dir;
    const auto picture = [](int w, int h, int bands) {
        return make_image(w, h, bands, [](int x, int y, int c) { return (x * 7 + y * 3 + c * 50) % 256; });
    };
    const auto save = [&](const vips::VImage& image, const char* name, const char* options = "") {
        image.write_to_file((fixtures::utf8(dir / name) + options).c_str());
    };
    vips::VImage oriented = picture(64, 48, 3).copy();
    oriented.set(VIPS_META_ORIENTATION, 6);
    save(oriented, "a.jpg");                              // the JPEG decoder's own path, turned
    save(picture(40, 30, 4), "b.png");                    // alpha dropped
    save(picture(48, 32, 3), "c.heic", "[compression=hevc,Q=40]");
    save(picture(30, 20, 3), "d.gif");
    save(picture(40, 30, 4), "e.webp");
    save(picture(32, 24, 3), "f.tif");
    save(picture(24, 16, 4).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK)), "g.jpg");
    fixtures::write_bytes(dir / "h.jpg", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'h', 'o', 't', 'o'});
    std::vector<std::uint8_t> truncated = fixtures::read_bytes(dir / "a.jpg");
    truncated.resize(truncated.size() * 2 / 3);
    fixtures::write_bytes(dir / "i.jpg", truncated);
    fs::create_directory(dir / "out");

    int written = 0, failed = 0;
    const auto round = [&] {
        for (const char* name : {"a.jpg", "b.png", "c.heic", "d.gif", "e.webp", "f.tif", "g.jpg", "h.jpg", "i.jpg"}) {
            try {
                resize_for_web(dir / name, dir / "out" / (std::string(name) + "_web.jpg"), 32);
                ++written;
            } catch (const std::runtime_error&) {
                ++failed;
            }
        }
        try {  // a write that fails: the folder is missing
            resize_for_web(dir / "a.jpg", dir / "missing" / "a_web.jpg", 32);
            ++written;
        } catch (const std::runtime_error&) {
            ++failed;
        }
    };

    // After the first round, descriptors and the heap must stay as they are. Resident memory
    // also includes the allocator's own caches, which fill up over the first few dozen
    // rounds as block sizes first occur (some 8 MB under AddressSanitizer) and then stay:
    // it gets room for that up to round 100 and next to none after.
    round();
    const int fds_first = open_descriptor_count();
    const long rss_first = current_rss_kb();
    const long long heap_first = heap_in_use();
    ASSERT_EQ(written, 7);
    ASSERT_EQ(failed, 3);
    long rss_settled = 0;
    for (int i = 2; i <= ROUNDS; ++i) {
        round();
        if (i == SETTLED_ROUND) rss_settled = current_rss_kb();
    }
    const int fds_last = open_descriptor_count();
    const long rss_last = current_rss_kb();
    const long long heap_last = heap_in_use();

    std::printf("soak: %d conversions (%d written, %d failed); descriptors %d after round 1, %d after round %d; "
                "heap in use %lld bytes after round 1, %lld after round %d; resident %ld KB after round 1, "
                "%ld KB after round %d, %ld KB after round %d\n",
                written + failed, written, failed, fds_first, fds_last, ROUNDS, heap_first, heap_last, ROUNDS,
                rss_first, rss_settled, SETTLED_ROUND, rss_last, ROUNDS);
    EXPECT_EQ(written, 7 * ROUNDS);
    EXPECT_EQ(fds_last, fds_first);
    EXPECT_LE(heap_last - heap_first, HEAP_TOLERANCE);
    EXPECT_LE(rss_last - rss_first, RSS_WARM_UP_KB);
    EXPECT_LE(rss_last - rss_settled, RSS_TOLERANCE_KB);
    std::size_t outputs = 0;
    for (auto it = fs::directory_iterator(dir / "out"); it != fs::directory_iterator(); ++it) ++outputs;
    EXPECT_EQ(outputs, 7u) << "a temporary file was left behind";
}

}  // namespace
