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

using Coding = fixtures::HdrCoding;
INSTANTIATE_TEST_SUITE_P(
    Cameras, HdrHeicTest,
    testing::Values(
        // PQ as HDR cameras write it; without metadata the knee aims at 1000 cd/m².
        Case{"pq_10bit_422_limited", Coding{10, "422", 9, false, 9, 16}, 1000},
        // With mdcv and clli the content's peak (below the mastering display's) decides.
        Case{"pq_10bit_444_full_mdcv_clli", Coding{10, "444", 9, true, 9, 16, 4000, 1500}, 1500},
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
