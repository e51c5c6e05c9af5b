// Every depth and chroma format the program's own HEIC path takes, with each matrix and range
// a camera writes: samples of every level, coded losslessly by x265 so that the decoder gets
// them exactly, decoded at full size and set pixel by pixel against the double-precision
// conversion written here from ITU-T H.273. A wrong matrix, range, depth, plane order or chroma
// line moves pixels by far more than the bound.
#include "fixtures.h"
#include "hdr_fixtures.h"
#include "heic_compare.h"

#include "imaging/heic/ycbcr_to_rgb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

struct Format {
    int bits;
    const char* chroma;  // "400" grey, "420", "422", "444"
    int matrix;          // 0: the planes are G, B, R
    bool full_range;
    // Levels off the exact value, after rounding, that the conversion may be: YcbcrToRgb's
    // single precision differs from double only where the exact value lies within a hair of
    // a half level. 8-bit 4:2:0, as phones write it, keeps libyuv's 8-bit tables (6-bit
    // weights), as it always has: within 2.
    int bound = 1;
};

std::string name_of(const Format& f)
{
    return std::to_string(f.bits) + "bit_" + f.chroma + "_matrix" + std::to_string(f.matrix) + (f.full_range ? "_full" : "_limited");
}

void PrintTo(const Format& f, std::ostream* os) { *os << name_of(f); }

// R'G'B' levels 0..255 (before rounding) that H.273 gives the codes y, u, v (or g, b, r).
std::array<double, 3> exact_rgb(const Format& f, std::uint16_t y, std::uint16_t u, std::uint16_t v)
{
    const double top = (1 << f.bits) - 1, step = 1 << (f.bits - 8);
    const auto luma = [&](double code) { return f.full_range ? code / top : (code / step - 16) / 219; };
    const auto chroma = [&](double code) {
        return f.full_range ? (code - (1 << (f.bits - 1))) / top : (code / step - 128) / 224;
    };
    std::array<double, 3> rgb;
    if (std::string(f.chroma) == "400") {
        rgb = {luma(y), luma(y), luma(y)};
    } else if (f.matrix == 0) {
        rgb = {luma(v), luma(y), luma(u)};  // identity planes are quantised as luma is
    } else {
        const double kr = f.matrix == 1 ? 0.2126 : f.matrix == 9 ? 0.2627 : 0.299;
        const double kb = f.matrix == 1 ? 0.0722 : f.matrix == 9 ? 0.0593 : 0.114;
        const double l = luma(y), cb = chroma(u), cr = chroma(v);
        const double r = l + 2 * (1 - kr) * cr, b = l + 2 * (1 - kb) * cb;
        rgb = {r, (l - kr * r - kb * b) / (1 - kr - kb), b};
    }
    for (double& c : rgb) c = 255 * std::clamp(c, 0.0, 1.0);
    return rgb;
}

class HeicFormat : public testing::TestWithParam<Format> {};

TEST_P(HeicFormat, MatchesTheExactConversion)
{
    if (!fixtures::have_hevc_encoder()) GTEST_SKIP() << "libheif has no HEVC encoder here";
    const Format f = GetParam();
    // Luma and chroma of every level across the picture, chroma varying between neighbouring
    // blocks, so that each line must take its own chroma line and each pixel its own sample.
    constexpr int width = 96, height = 64;
    std::mt19937 random(static_cast<unsigned>(f.bits * 1000 + f.matrix * 10 + f.full_range));
    std::uniform_int_distribution<int> code(0, (1 << f.bits) - 1);
    std::vector<std::array<std::uint16_t, 3>> samples(static_cast<std::size_t>(width) * height);
    for (auto& s : samples)
        s = {static_cast<std::uint16_t>(code(random)), static_cast<std::uint16_t>(code(random)),
             static_cast<std::uint16_t>(code(random))};
    fixtures::HdrCoding coding;
    coding.bits = f.bits;
    coding.chroma = f.chroma;
    coding.matrix = f.matrix;
    coding.full_range = f.full_range;
    coding.primaries = 1;
    coding.transfer = 13;
    fixtures::ScratchDir dir;
    const auto file = dir / "photo.heic";
    fixtures::write_coded_samples(file, samples, width, height, coding);

    const std::optional<imaging::RgbImage> got = fixtures::own_decode(file);
    ASSERT_TRUE(got.has_value()) << "not decoded on the program's own path";
    ASSERT_EQ(got->width, width);
    ASSERT_EQ(got->height, height);
    const int across = std::string(f.chroma) == "444" ? 1 : 2, down = std::string(f.chroma) == "420" ? 2 : 1;
    int worst = 0;
    double error = 0;  // signed, summed over every channel of every pixel
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto& luma = samples[static_cast<std::size_t>(y) * width + x];
            // Each chroma sample serves the pixels of its block (nearest neighbour).
            const auto& block = samples[static_cast<std::size_t>(y / down * down) * width + x / across * across];
            const std::array<double, 3> want = exact_rgb(f, luma[0], block[1], block[2]);
            for (int c = 0; c < 3; ++c) {
                const int level = got->pixels[(static_cast<std::size_t>(y) * width + x) * 3 + static_cast<std::size_t>(c)];
                error += level - want[static_cast<std::size_t>(c)];
                const int diff = std::abs(level - static_cast<int>(std::lround(want[static_cast<std::size_t>(c)])));
                if (diff > worst) {
                    worst = diff;
                    if (diff > f.bound)
                        ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << level << ", exact "
                                      << want[static_cast<std::size_t>(c)];
                }
            }
        }
    RecordProperty("worst_difference", worst);
    EXPECT_LE(worst, f.bound);
    const double mean = error / (3.0 * width * height);
    // No bias either: rounding that leans one way (half a level lost to truncation, or a
    // range expanded by a factor a little off, as libheif's limited-range 8-bit one is) moves the
    // mean by tenths of a level even where clipping hides it.
    RecordProperty("mean_error", std::to_string(mean));
    EXPECT_LT(std::abs(mean), 0.05);
}

std::vector<Format> formats()
{
    std::vector<Format> all;
    for (int bits : {8, 10, 12}) {
        for (const char* chroma : {"420", "422", "444"})
            for (int matrix : {1, 6, 9})
                for (bool full : {true, false}) {
                    const bool phone = bits == 8 && std::string(chroma) == "420";
                    // libheif's larger factors for 8-bit 4:2:0 limited range, kept for what it
                    // has always given: set against libheif itself in OwnHeic's tests.
                    if (phone && !full) continue;
                    all.push_back({bits, chroma, matrix, full, phone ? 2 : 1});
                }
        all.push_back({bits, "444", 0, true});
        all.push_back({bits, "444", 0, false});
        all.push_back({bits, "400", 2, true});
        all.push_back({bits, "400", 2, false});
    }
    return all;
}

// Samples whose exact value is a whole level and a half round up, as the exact conversion's
// rounding does: limited range at 10 and 12 bits has such greys (a 10-bit luma of 210 stands for
// 146/876 of white, 42.5 levels), which single precision cannot round reliably either way.
TEST(YcbcrToRgb, ExactHalvesRoundUp)
{
    struct Half {
        imaging::SampleFormat format;
        std::uint16_t y, chroma;
        int level;
    };
    for (const Half& h : {Half{{10, 0, 2, false}, 210, 0, 43}, Half{{10, 0, 2, false}, 502, 0, 128},
                          Half{{12, 0, 2, false}, 840, 0, 43}, Half{{10, 3, 1, false}, 210, 512, 43},
                          Half{{10, 2, 9, false}, 502, 512, 128}, Half{{12, 3, 6, false}, 840, 2048, 43}}) {
        const auto convert = imaging::YcbcrToRgb::make(h.format);
        ASSERT_TRUE(convert.has_value());
        const std::uint16_t y[2] = {h.y, h.y}, c[2] = {h.chroma, h.chroma};
        std::uint8_t out[6] = {};
        convert->to_rgb8(y, c, c, 2, out);
        for (int i = 0; i < convert->channels8(); ++i)
            EXPECT_EQ(out[i], h.level) << h.format.bits << "-bit, chroma format " << h.format.chroma_format << ", luma "
                                       << h.y << ", channel " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Coded, HeicFormat, testing::ValuesIn(formats()),
                         [](const testing::TestParamInfo<Format>& info) { return name_of(info.param); });

}  // namespace
