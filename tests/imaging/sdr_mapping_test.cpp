#include "imaging/colour/sdr_mapping.h"

#include "hdr_fixtures.h"
#include "hdr_reference.h"

#include <gtest/gtest.h>

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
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
// 203 cd/m² (75% HLG) a little under SDR white, where BT.2390's knee for a 1000 cd/m² peak puts
// it, and at white with no knee; black at black, and SDR greys of wide primaries unchanged.
TEST(SdrMapping, ReferenceWhiteLandsWhereTheKneePutsIt)
{
    const auto white = [](imaging::ColourDescription colour, std::uint16_t v) {
        std::uint16_t in[6] = {v, v, v, 0, 0, 0};
        std::uint8_t out[6] = {};
        imaging::SdrMapping::make(colour, {})->map(in, out, 2);
        EXPECT_EQ(out[3], 0);
        return std::array<int, 3>{out[0], out[1], out[2]};
    };
    // PQ 203 cd/m² sits above the knee of a 1000 cd/m² master (which starts near 92 cd/m²),
    // so it comes a little under white, and 75% HLG, 203 cd/m² on its 1000 cd/m² display, with
    // it; with no knee (peak at 203) it is white.
    const std::uint16_t pq203 = code(hdr_reference::signal_from_light({1, 1, 1}, {9, 16, 1000})[0]);
    const int knee_white = white({9, 16}, pq203)[1];
    EXPECT_GE(knee_white, 220);
    EXPECT_LT(knee_white, 255);
    EXPECT_EQ(white({9, 16}, pq203), (std::array<int, 3>{knee_white, knee_white, knee_white}));
    EXPECT_NEAR(white({9, 18}, code(0.75))[1], knee_white, 1);
    // Where it lands for other peaks, as the README gives it.
    for (const auto& [peak, level] : {std::pair{203.0, 255}, {400.0, 244}, {2000.0, 218}, {10000.0, 195}}) {
        std::uint16_t in[3] = {pq203, pq203, pq203};
        std::uint8_t out[3] = {};
        imaging::SdrMapping::make({9, 16}, {peak, 0})->map(in, out, 1);
        EXPECT_NEAR(out[1], level, 1) << "peak " << peak;
    }
    EXPECT_NEAR(knee_white, 229, 1);
    // SDR grey of any primaries keeps its code, DCI-P3's too, whose white is not D65: the
    // adaptation brings its white to sRGB's white, and so its greys to sRGB's greys.
    for (int primaries : {5, 6, 9, 11, 12, 22})
        EXPECT_EQ(white({primaries, 13}, 0x8080), (std::array<int, 3>{128, 128, 128})) << "primaries " << primaries;
}

// An ICC profile of the primaries, white and curve an nclx box describes, as lcms2 makes one
// (with its Bradford adaptation to D50 and back).
cmsHPROFILE profile_of(const std::array<double, 8>& xy, cmsToneCurve* curve)
{
    const cmsCIExyY white{xy[6], xy[7], 1.0};
    const cmsCIExyYTRIPLE primaries{{xy[0], xy[1], 1.0}, {xy[2], xy[3], 1.0}, {xy[4], xy[5], 1.0}};
    cmsToneCurve* curves[3] = {curve, curve, curve};
    return cmsCreateRGBProfile(&white, &primaries, curves);
}

// One picture whatever holds its colour description: an nclx box's primaries and transfer give
// the colours that the same primaries and curve in an ICC profile give through lcms2, with
// relative colorimetric rendering (what sRGB cannot hold clipped as lcms2 clips it), on random
// codes as well as on greys.
TEST(SdrMapping, ConvertsAsTheEquivalentIccProfileDoes)
{
    struct Equivalent {
        int primaries, transfer;
        std::array<double, 8> xy;  // red, green, blue and white, as H.273 gives them
    };
    const std::array<double, 8> bt2020{0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290};
    const std::array<double, 8> p3{0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.3127, 0.3290};
    const std::array<double, 8> dci_p3{0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.314, 0.351};
    const std::array<double, 8> bt601{0.630, 0.340, 0.310, 0.595, 0.155, 0.070, 0.3127, 0.3290};
    const double srgb_curve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    for (const Equivalent& e : {Equivalent{9, 13, bt2020}, Equivalent{12, 13, p3}, Equivalent{11, 13, dci_p3},
                                Equivalent{6, 1, bt601}, Equivalent{9, 8, bt2020}, Equivalent{12, 4, p3}}) {
        SCOPED_TRACE("primaries " + std::to_string(e.primaries) + ", transfer " + std::to_string(e.transfer));
        cmsToneCurve* curve = e.transfer == 8   ? cmsBuildGamma(nullptr, 1.0)
                              : e.transfer == 4 ? cmsBuildGamma(nullptr, 2.2)
                                                : cmsBuildParametricToneCurve(nullptr, 4, srgb_curve);
        cmsHPROFILE source = profile_of(e.xy, curve);
        cmsHTRANSFORM icc = cmsCreateTransform(source, TYPE_RGB_16, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC,
                                               cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
        ASSERT_NE(icc, nullptr);
        std::vector<std::uint16_t> in;
        std::mt19937 random(5);
        std::uniform_int_distribution<int> any(0, 65535);
        for (int i = 0; i < 3 * 20000; ++i) in.push_back(static_cast<std::uint16_t>(any(random)));
        for (int v = 0; v < 65536; v += 257) in.insert(in.end(), {std::uint16_t(v), std::uint16_t(v), std::uint16_t(v)});
        const int count = static_cast<int>(in.size() / 3);
        std::vector<std::uint8_t> got(in.size()), want(in.size());
        imaging::SdrMapping::make({e.primaries, e.transfer}, {})->map(in.data(), got.data(), count);
        cmsDoTransform(icc, in.data(), want.data(), static_cast<cmsUInt32Number>(count));
        int worst = 0;
        for (std::size_t i = 0; i < in.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
        RecordProperty("worst_" + std::to_string(e.primaries) + "_" + std::to_string(e.transfer), worst);
        EXPECT_LE(worst, 2);
        cmsDeleteTransform(icc);
        cmsCloseProfile(source);
        cmsFreeToneCurve(curve);
    }
    cmsCloseProfile(srgb);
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
