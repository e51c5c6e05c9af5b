// Deep, HDR and wide-gamut HEIF photos through the whole conversion, against the double-
// precision reference of the chain: pictures of flat patches of known light that x265 codes
// at 10 and 12 bits, 4:2:0 to 4:4:4, limited and full range, each matrix a camera writes, with
// SDR, PQ and HLG transfers on BT.2020 primaries.
#include "imaging/web_image.h"

#include "fixtures.h"
#include "hdr_fixtures.h"
#include "hdr_reference.h"
#include "heic_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Case {
    const char* name;
    fixtures::HdrCoding coding;
    double reference_peak;  // the peak the knee aims at, from the file's mdcv/clli
    // Decoded by libheif through libvips, not by the program's own path: its configuration
    // record is made to say a version other than 1, which only the own path minds.
    bool libheif = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HdrHeicTest : public testing::TestWithParam<Case> {};

// Each patch's centre in the web copy within 2 of the reference: the mapping itself keeps
// within 1 (its own test), and the JPEG round trip adds up to 1 more, from its 8-bit Y'CbCr
// (R'G'B' to Y'CbCr and back, each rounded); its quantisation leaves a flat 32-pixel patch's
// centre alone at the copies' quality. The reference starts from the R'G'B' that the coded
// Y'CbCr stands for, so the coding's own rounding is not counted. A wrong curve, matrix, range,
// peak or primaries step moves patches by far more.
TEST_P(HdrHeicTest, PatchesMatchTheReference)
{
    if (!fixtures::have_hevc_encoder()) GTEST_SKIP() << "libheif has no HEVC encoder here";
    const Case& c = GetParam();
    fixtures::ScratchDir dir;
    const fixtures::HdrFixture fixture = fixtures::make_hdr_fixture(dir.path, c.name, c.coding);
    if (c.libheif) {
        std::vector<std::uint8_t> bytes = fixtures::read_bytes(fixture.file);
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        const std::size_t hvcc = text.find("hvcC");
        ASSERT_NE(hvcc, std::string_view::npos);
        bytes[hvcc + 4] = 2;  // configurationVersion
        fixtures::write_bytes(fixture.file, bytes);
        ASSERT_FALSE(fixtures::own_against_libheif(fixture.file).decoded);
    }
    const auto out = dir / "web.jpg";
    ASSERT_TRUE(resize_for_web(fixture.file, out, std::max(fixture.width, fixture.height), 90));
    const vips::VImage web = fixtures::load(out);
    ASSERT_EQ(web.width(), fixture.width);
    ASSERT_EQ(web.height(), fixture.height);

    const hdr_reference::Colour colour{c.coding.primaries, c.coding.transfer, c.reference_peak};
    std::ostringstream misses;
    int missed = 0, worst = 0;
    for (std::size_t i = 0; i < fixture.patches.size(); ++i) {
        const fixtures::HdrPatch& p = fixture.patches[i];
        const hdr_reference::Rgb want = hdr_reference::to_srgb255(p.signal, colour);
        const std::vector<double> got = fixtures::pixel(web, p.x, p.y);
        int diff = 0;
        for (int k = 0; k < 3; ++k) diff = std::max(diff, static_cast<int>(std::abs(got[k] - std::lround(want[k]))));
        worst = std::max(worst, diff);
        if (diff > 2) {
            ++missed;
            misses << "\n  patch " << i << ": got " << got[0] << "," << got[1] << "," << got[2] << ", reference "
                   << std::lround(want[0]) << "," << std::lround(want[1]) << "," << std::lround(want[2]);
        }
    }
    RecordProperty("worst_difference", worst);
    EXPECT_EQ(missed, 0) << missed << " of " << fixture.patches.size() << " patches off by more than 2 (worst " << worst
                         << ")" << misses.str();
}

// A photo converted with spare cores (a batch of fewer photos than cores gives them to its
// decoder: its lines are converted on several threads) comes out as it does on one thread.
TEST(HdrHeic, SpareThreadsMakeTheSameCopy)
{
    if (!fixtures::have_hevc_encoder()) GTEST_SKIP() << "libheif has no HEVC encoder here";
    fixtures::ScratchDir dir;
    for (const fixtures::HdrCoding& coding : {fixtures::HdrCoding{10, "422", 9, false, 9, 16},  // mapped
                                              fixtures::HdrCoding{12, "444", 1, true, 1, 1}}) {   // exact
        const auto file = fixtures::make_hdr_picture(dir / "photo.heic", coding, 640, 424);
        std::vector<std::uint8_t> copies[2];
        for (int threads : {1, 4}) {
            const auto out = dir / ("web" + std::to_string(threads) + ".jpg");
            ASSERT_TRUE(resize_for_web(file, out, 320, WebOutput{}, Sharing{{}, threads}));
            copies[threads == 1 ? 0 : 1] = fixtures::read_bytes(out);
        }
        EXPECT_EQ(copies[0], copies[1]) << coding.bits << "-bit " << coding.chroma;
    }
}

// One chart, whatever primaries hold it: the hue sweep and grey ramp, all within sRGB's gamut,
// written on BT.709, Display P3 and BT.2020 primaries, SDR and PQ (three times as bright, into
// the highlights the knee compresses). Each copy matches the
// reference patch by patch, and the three copies of one transfer are one picture: on average
// within a level of each other (their 10-bit codings and the JPEG's rounding apart), where a
// knee taken before the primaries step or a mix toward grey makes reds pink by ten levels.
TEST(HdrHeic, OneChartWhateverPrimariesHoldIt)
{
    if (!fixtures::have_hevc_encoder()) GTEST_SKIP() << "libheif has no HEVC encoder here";
    fixtures::ScratchDir dir;
    const std::vector<hdr_reference::Rgb> chart = fixtures::hue_chart();
    for (int transfer : {13, 16}) {
        std::vector<std::vector<double>> copies;
        for (int primaries : {1, 12, 9}) {
            SCOPED_TRACE("transfer " + std::to_string(transfer) + ", primaries " + std::to_string(primaries));
            std::vector<hdr_reference::Rgb> light;
            for (hdr_reference::Rgb c : chart) {
                if (transfer == 16)
                    for (double& v : c) v *= 3;  // up to 609 cd/m²: the knee's whole range
                light.push_back(hdr_reference::from_srgb_primaries(c, primaries));
            }
            const fixtures::HdrCoding coding{10, "444", primaries == 9 ? 9 : 1, true, primaries, transfer};
            const fixtures::HdrFixture fixture = fixtures::make_hdr_fixture(dir.path, "chart", coding, light, 16);
            const auto out = dir / "web.jpg";
            ASSERT_TRUE(resize_for_web(fixture.file, out, 1000, 90));
            const vips::VImage web = fixtures::load(out);
            const hdr_reference::Colour colour{primaries, transfer, 1000};
            std::vector<double> levels;
            for (std::size_t i = 0; i < chart.size(); ++i) {
                const fixtures::HdrPatch& p = fixture.patches[i];
                const std::vector<double> got = fixtures::pixel(web, p.x, p.y);
                const hdr_reference::Rgb want = hdr_reference::to_srgb255(p.signal, colour);
                for (int k = 0; k < 3; ++k) {
                    EXPECT_NEAR(got[k], want[k], 2.5) << "patch " << i << " channel " << k;
                    levels.push_back(got[k]);
                }
            }
            copies.push_back(levels);
        }
        for (std::size_t c = 1; c < copies.size(); ++c) {
            double apart = 0;
            for (std::size_t i = 0; i < copies[0].size(); ++i) apart += std::abs(copies[c][i] - copies[0][i]);
            apart /= static_cast<double>(copies[0].size());
            RecordProperty("apart_" + std::to_string(transfer) + "_" + std::to_string(c), std::to_string(apart));
            EXPECT_LT(apart, 1.5) << "transfer " << transfer << ", copy " << c << " from the BT.709 one";
        }
    }
}

// HLG's highlights keep their gradation: 75% of the signal (203 cd/m² on its 1000 cd/m²
// display) lands where PQ's 203 cd/m² does, under white, and each step brighter comes out
// brighter, up to white at 100%. (From 95% up the knee's spline, which ends flat, leaves less
// than a level.)
TEST(HdrHeic, HlgHighlightsRiseToWhite)
{
    if (!fixtures::have_hevc_encoder()) GTEST_SKIP() << "libheif has no HEVC encoder here";
    const std::vector<double> ramp{0.75, 0.8, 0.85, 0.9, 0.95, 1.0};
    constexpr int patch = 32;
    const int width = patch * static_cast<int>(ramp.size()), height = 64;
    std::vector<std::array<std::uint16_t, 3>> samples(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            samples[static_cast<std::size_t>(y) * width + x] = {
                static_cast<std::uint16_t>(std::lround(ramp[static_cast<std::size_t>(x / patch)] * 1023)), 512, 512};
    fixtures::ScratchDir dir;
    const fixtures::HdrCoding coding{10, "444", 9, true, 9, 18};
    fixtures::write_coded_samples(dir / "ramp.heic", samples, width, height, coding);
    ASSERT_TRUE(resize_for_web(dir / "ramp.heic", dir / "web.jpg", 1000, 90));
    const vips::VImage web = fixtures::load(dir / "web.jpg");
    std::vector<double> grey;
    for (std::size_t i = 0; i < ramp.size(); ++i) grey.push_back(fixtures::pixel(web, static_cast<int>(i) * patch + patch / 2, height / 2)[1]);
    EXPECT_NEAR(grey.front(), 229, 2);
    for (std::size_t i = 1; i + 1 < grey.size(); ++i) EXPECT_GT(grey[i], grey[i - 1]) << ramp[i] << " against " << ramp[i - 1];
    EXPECT_GE(grey.back(), 254);
}

using Coding = fixtures::HdrCoding;
INSTANTIATE_TEST_SUITE_P(
    Cameras, HdrHeicTest,
    testing::Values(
        // PQ as HDR cameras write it; without metadata the knee aims at 1000 cd/m².
        Case{"pq_10bit_422_limited", Coding{10, "422", 9, false, 9, 16}, 1000},
        // With mdcv and clli the content's peak (below the mastering display's) decides.
        Case{"pq_10bit_444_full_mdcv_clli", Coding{10, "444", 9, true, 9, 16, 4000, 1500}, 1500},
        // A mastering display alone: its peak, read after its primaries and white point.
        Case{"pq_10bit_420_full_mdcv_only", Coding{10, "420", 9, true, 9, 16, 600, 0}, 600},
        Case{"pq_12bit_420_limited", Coding{12, "420", 9, false, 9, 16}, 1000},
        // Planes that are G, B, R: no matrix at all.
        Case{"pq_10bit_444_gbr", Coding{10, "444", 0, true, 9, 16}, 1000},
        Case{"hlg_10bit_422_limited", Coding{10, "422", 9, false, 9, 18}, 1000},
        Case{"hlg_12bit_444_full_bt601", Coding{12, "444", 5, true, 9, 18}, 1000},
        // SDR on BT.2020 primaries, with the BT.709 and the sRGB transfer.
        Case{"sdr_bt2020_10bit_422_bt709_matrix", Coding{10, "422", 1, false, 9, 1}, 0},
        Case{"sdr_bt2020_12bit_422_bt601_full", Coding{12, "422", 6, true, 9, 13}, 0},
        // Left to libheif, the same mapping from the 16-bit values libvips hands on.
        Case{"pq_10bit_422_limited_through_libheif", Coding{10, "422", 9, false, 9, 16}, 1000, true},
        Case{"hlg_12bit_420_full_through_libheif", Coding{12, "420", 9, true, 9, 18}, 1000, true}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
