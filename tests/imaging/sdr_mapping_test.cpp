#include "imaging/hdr/sdr_mapping.h"

#include "hdr_fixtures.h"
#include "hdr_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using hdr_reference::Rgb;

struct Case {
    const char* name;
    imaging::ColourDescription colour;
    imaging::HdrLuminance luminance;
    double reference_peak;  // the peak the file's boxes give the knee
};

std::uint16_t code(double signal) { return static_cast<std::uint16_t>(std::lround(std::clamp(signal, 0.0, 1.0) * 65535)); }

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SdrMappingTest : public testing::TestWithParam<Case> {};

// Every patch (and random codes besides, for the corners no chart thinks of) within one step
// of the double-precision reference: the tables and float arithmetic may move a value across
// a rounding boundary, no more. The vector loop and the portable one agree byte for byte.
TEST_P(SdrMappingTest, MatchesTheReferenceWithinOneStep)
{
    const Case& c = GetParam();
    const auto mapping = imaging::SdrMapping::make(c.colour, c.luminance);
    ASSERT_TRUE(mapping.has_value());
    const hdr_reference::Colour colour{c.colour.primaries == 2 ? 9 : c.colour.primaries, c.colour.transfer,
                                       c.reference_peak};
    std::vector<std::uint16_t> in;
    for (const Rgb& light : fixtures::hdr_test_patches(colour.primaries)) {
        const Rgb s = hdr_reference::signal_from_light(light, colour);
        for (double v : s) in.push_back(code(v));
    }
    const std::size_t patches = in.size() / 3;
    std::mt19937 random(27);
    std::uniform_int_distribution<int> any(0, 65535);
    for (int i = 0; i < 3 * 20000; ++i) in.push_back(static_cast<std::uint16_t>(any(random)));
    // Greys along every code, so that each entry of the transfer's table is checked.
    for (int v = 0; v < 65536; v += 7) in.insert(in.end(), {std::uint16_t(v), std::uint16_t(v), std::uint16_t(v)});

    const int count = static_cast<int>(in.size() / 3);
    std::vector<std::uint8_t> out(in.size());
    mapping->map(in.data(), out.data(), count);
    // Calls of 7 pixels leave nothing to the vector loop (of 8) where there is one: the portable
    // loop must give the same bytes.
    std::vector<std::uint8_t> portable(in.size());
    for (int i = 0; i < count; i += 7)
        mapping->map(in.data() + 3 * static_cast<std::size_t>(i), portable.data() + 3 * static_cast<std::size_t>(i),
                     std::min(7, count - i));
    ASSERT_EQ(portable, out);
    int worst = 0;
    for (int i = 0; i < count; ++i) {
        const Rgb signal{in[3 * i] / 65535.0, in[3 * i + 1] / 65535.0, in[3 * i + 2] / 65535.0};
        const Rgb want = hdr_reference::to_srgb255(signal, colour);
        for (int k = 0; k < 3; ++k) {
            const int expected = static_cast<int>(std::lround(want[k]));
            const int diff = std::abs(out[3 * i + k] - expected);
            worst = std::max(worst, diff);
            ASSERT_LE(diff, 1) << (static_cast<std::size_t>(i) < patches ? "patch " : "code ") << i << " channel " << k
                               << ": codes " << in[3 * i] << "," << in[3 * i + 1] << "," << in[3 * i + 2] << " gave "
                               << int(out[3 * i + k]) << ", reference " << want[k];
        }
    }
    RecordProperty("worst_difference", worst);
}

INSTANTIATE_TEST_SUITE_P(
    Colours, SdrMappingTest,
    testing::Values(Case{"hlg_bt2020", {9, 18}, {}, 1000}, Case{"hlg_unspecified_primaries", {2, 18}, {}, 1000},
                    Case{"pq_without_metadata", {9, 16}, {}, 1000},
                    // The content's peak, below the mastering display's, is what the knee aims at.
                    Case{"pq_mastering_and_content", {9, 16}, {4000, 1500}, 1500},
                    Case{"pq_mastering_only", {9, 16}, {600, 0}, 600},
                    // A peak at or below SDR white leaves nothing to compress: it clips.
                    Case{"pq_dim_master", {9, 16}, {200, 0}, 200},
                    Case{"bt2020_sdr", {9, 1}, {}, 0}, Case{"bt2020_srgb_transfer", {9, 13}, {}, 0},
                    Case{"display_p3_sdr", {12, 13}, {}, 0}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Grey and reference white land where they should, whatever the tables' rounding: HDR's
// 203 cd/m² (75% HLG) at SDR white, black at black, and SDR greys of wide primaries unchanged.
TEST(SdrMapping, ReferenceWhiteBecomesSdrWhite)
{
    const auto white = [](imaging::ColourDescription colour, std::uint16_t v) {
        std::uint16_t in[6] = {v, v, v, 0, 0, 0};
        std::uint8_t out[6] = {};
        imaging::SdrMapping::make(colour, {})->map(in, out, 2);
        EXPECT_EQ(out[3], 0);
        return std::array<int, 3>{out[0], out[1], out[2]};
    };
    EXPECT_EQ(white({9, 18}, code(0.75)), (std::array<int, 3>{255, 255, 255}));
    // PQ 203 cd/m² sits above the knee of a 1000 cd/m² master (which starts near 92 cd/m²),
    // so it comes a little under white; with no knee (peak at 203) it is white.
    const std::uint16_t pq203 = code(hdr_reference::signal_from_light({1, 1, 1}, {9, 16, 1000})[0]);
    EXPECT_GE(white({9, 16}, pq203)[1], 220);
    EXPECT_LT(white({9, 16}, pq203)[1], 255);
    std::uint16_t in[3] = {pq203, pq203, pq203};
    std::uint8_t out[3] = {};
    imaging::SdrMapping::make({9, 16}, {203, 0})->map(in, out, 1);
    EXPECT_EQ(out[1], 255);
    // SDR grey of any primaries keeps its code, DCI-P3's too, whose white is not D65: the
    // adaptation brings its white to sRGB's white, and so its greys to sRGB's greys.
    for (int primaries : {5, 6, 9, 11, 12, 22})
        EXPECT_EQ(white({primaries, 13}, 0x8080), (std::array<int, 3>{128, 128, 128})) << "primaries " << primaries;
}

// sRGB-coded samples keep today's path: nothing to map.
TEST(SdrMapping, NothingForSrgbCodedSamples)
{
    for (imaging::ColourDescription colour : {imaging::ColourDescription{1, 13}, {1, 1}, {1, 6}, {2, 2}, {2, 13}, {1, 2}})
        EXPECT_FALSE(imaging::SdrMapping::make(colour, {}).has_value()) << colour.primaries << "/" << colour.transfer;
    for (imaging::ColourDescription colour : {imaging::ColourDescription{1, 16}, {1, 18}, {9, 1}, {12, 13}, {2, 16}})
        EXPECT_TRUE(imaging::SdrMapping::make(colour, {}).has_value()) << colour.primaries << "/" << colour.transfer;
}

}  // namespace
