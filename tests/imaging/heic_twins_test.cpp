// One reading of a file's colour whichever decoder runs: each file is decoded on the program's
// own HEIC path and, as its twin whose configuration record says another version (which only
// the own path declines), as a HEIF left to libheif. Both copies must agree within the
// rounding of their arithmetic; where libheif would read the samples otherwise than H.273 and
// the HEIF standard, the twin is refused, saying why, and the own copy follows the standard.
#include "imaging/web_image.h"

#include "fixtures.h"
#include "hdr_fixtures.h"
#include "heic_compare.h"
#include "heif_builder.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace hb = heif_builder;
using Coding = fixtures::HdrCoding;

void unchanged(hb::Item&) {}

struct Twin {
    const char* name;
    Coding coding;
    // Changes to the boxes the coding wrote (item 1: hvcC, ispe, colr, ...).
    std::function<void(hb::Item&)> edit = unchanged;
    // Empty when both decoders convert the file; else what the refusal of the twin says.
    std::string refused = "";
};

void PrintTo(const Twin& t, std::ostream* os) { *os << t.name; }

hb::Property& property(hb::Item& item, const std::string& type)
{
    for (hb::Property& p : item.properties)
        if (p.type == type) return p;
    throw std::logic_error("no such property in the fixture");
}

hb::Property nclx(int primaries, int transfer, int matrix, bool full_range)
{
    return {"colr", {'n', 'c', 'l', 'x', 0, static_cast<std::uint8_t>(primaries), 0, static_cast<std::uint8_t>(transfer), 0,
                     static_cast<std::uint8_t>(matrix), static_cast<std::uint8_t>(full_range ? 0x80 : 0)}};
}

// The stream alone describes the samples: no colour box, and its VUI says the range (and the
// matrix, unless negative).
std::function<void(hb::Item&)> stream_says(bool full_range, int matrix)
{
    return [=](hb::Item& i) {
        std::erase_if(i.properties, [](const hb::Property& p) { return p.type == "colr"; });
        property(i, "hvcC") = hb::hvcc(hb::stream_signal(property(i, "hvcC").payload, full_range, matrix));
    };
}

// Colours of every level, one to each 2x2 block so that no chroma subsampling makes one the
// R'G'B' cannot hold (which each decoder clips at its own depth, before a steep transfer).
std::vector<std::array<std::uint16_t, 3>> samples(const Coding& coding, int width, int height)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> code(0, (1 << coding.bits) - 1);
    const bool grey = coding.chroma == "400";
    std::vector<std::array<std::uint16_t, 3>> out(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; y += 2)
        for (int x = 0; x < width; x += 2) {
            const std::array<std::uint16_t, 3> rgb{static_cast<std::uint16_t>(code(random)),
                                                   static_cast<std::uint16_t>(code(random)),
                                                   static_cast<std::uint16_t>(code(random))};
            const auto middle = static_cast<std::uint16_t>(1 << (coding.bits - 1));
            const std::array<std::uint16_t, 3> coded =
                grey ? std::array<std::uint16_t, 3>{rgb[0], middle, middle} : fixtures::ycbcr_codes(rgb, coding);
            for (int k = 0; k < 4; ++k) out[static_cast<std::size_t>(y + k / 2) * width + x + k % 2] = coded;
        }
    return out;
}

class HeicTwins : public testing::TestWithParam<Twin> {};

TEST_P(HeicTwins, BothDecodersGiveOneCopy)
{
    if (!fixtures::have_hevc_encoder()) GTEST_SKIP() << "libheif has no HEVC encoder here";
    const Twin& t = GetParam();
    constexpr int width = 96, height = 64;
    hb::File file = fixtures::coded_samples(samples(t.coding, width, height), width, height, t.coding);
    t.edit(file.items.front());
    fixtures::ScratchDir dir;
    const auto own_file = dir / "own.heic", twin_file = dir / "twin.heic";
    fixtures::write_bytes(own_file, hb::build(file));
    property(file.items.front(), "hvcC").payload[0] = 2;  // configurationVersion
    fixtures::write_bytes(twin_file, hb::build(file));

    const std::optional<imaging::RgbImage> own = fixtures::own_decode(own_file);
    ASSERT_TRUE(own.has_value()) << "not decoded on the program's own path";
    ASSERT_FALSE(fixtures::own_decode(twin_file).has_value()) << "the twin took the own path";
    if (!t.refused.empty()) {
        try {
            resize_for_web(twin_file, dir / "twin.jpg", 50);
            ADD_FAILURE() << "the twin was converted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(t.refused), std::string::npos) << e.what();
        }
        return;
    }
    const imaging::RgbImage theirs = fixtures::libheif_decode(twin_file);
    ASSERT_EQ(own->width, theirs.width);
    ASSERT_EQ(own->height, theirs.height);
    // Grey stays one channel on the own path.
    const std::size_t own_channels = own->pixels.size() / (static_cast<std::size_t>(width) * height);
    int beyond_rounding = 0;
    double total = 0;
    for (std::size_t p = 0; p < static_cast<std::size_t>(width) * height; ++p)
        for (std::size_t c = 0; c < 3; ++c) {
            const int diff = std::abs(own->pixels[p * own_channels + (own_channels == 1 ? 0 : c)] - theirs.pixels[p * 3 + c]);
            beyond_rounding += diff > 1;
            total += diff;
        }
    // libheif's R'G'B' comes in integers of the coded depth, a code off the exact value at
    // times, the own path's in 16 bits: an HDR mapping, steep in places (saturated highlights
    // whose hue it keeps), makes a few of those codes several levels. The faults this guards
    // against move every pixel, by levels on average.
    const bool mapped = t.coding.primaries != 1 || t.coding.transfer != 13;
    EXPECT_LE(beyond_rounding, mapped ? 3 * width * height / 100 : 0);
    EXPECT_LT(total / (3.0 * width * height), 0.5);
}

// An RGB profile of gamma 2.2 whose red primary lies at x = red_x, as a colr box.
hb::Property icc_colr(double red_x)
{
    const cmsCIExyY white{0.3127, 0.3290, 1};
    const cmsCIExyYTRIPLE primaries{{red_x, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    hb::Bytes box{'p', 'r', 'o', 'f'};
    box.resize(4 + size);
    cmsSaveProfileToMem(profile, box.data() + 4, &size);
    cmsCloseProfile(profile);
    cmsFreeToneCurve(gamma);
    return {"colr", box};
}

// Of several ICC profiles the first holds, as of several nclx boxes, on either decoder (libheif
// gives the last): the copy is the one the first profile alone gives.
TEST(HeicTwins, OfSeveralProfilesTheFirstHolds)
{
    if (!fixtures::have_hevc_encoder()) GTEST_SKIP() << "libheif has no HEVC encoder here";
    const Coding coding{10, "420", 1, true, 1, 13};
    const hb::File plain = fixtures::coded_samples(samples(coding, 96, 64), 96, 64, coding);
    fixtures::ScratchDir dir;
    const auto copy = [&](const std::vector<hb::Property>& profiles, bool twin) {
        hb::File file = plain;
        for (const hb::Property& p : profiles) file.items.front().properties.push_back(p);
        if (twin) property(file.items.front(), "hvcC").payload[0] = 2;
        fixtures::write_bytes(dir / "photo.heic", hb::build(file));
        EXPECT_TRUE(resize_for_web(dir / "photo.heic", dir / "photo_web.jpg", 96));
        return fixtures::read_bytes(dir / "photo_web.jpg");
    };
    const hb::Property first = icc_colr(0.70), second = icc_colr(0.60);
    for (bool twin : {false, true}) {
        SCOPED_TRACE(twin ? "through libheif" : "on the own path");
        const std::vector<std::uint8_t> first_alone = copy({first}, twin);
        EXPECT_NE(first_alone, copy({second}, twin)) << "the profiles make no difference";
        EXPECT_EQ(copy({first, second}, twin), first_alone);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Colour, HeicTwins,
    testing::Values(
        Twin{"srgb_10bit_420_full", Coding{10, "420", 1, true, 1, 13}},
        Twin{"srgb_12bit_444_limited", Coding{12, "444", 1, false, 1, 13}},
        Twin{"srgb_8bit_422_bt601_limited", Coding{8, "422", 6, false, 1, 13}},
        Twin{"pq_10bit_422_limited", Coding{10, "422", 9, false, 9, 16}},
        Twin{"hlg_12bit_420_full", Coding{12, "420", 9, true, 9, 18}},
        Twin{"grey_12bit_full", Coding{12, "400", 2, true, 1, 13}},
        Twin{"gbr_12bit_444_full", Coding{12, "444", 0, true, 1, 13}},
        Twin{"gbr_10bit_444_full_pq", Coding{10, "444", 0, true, 9, 16}},
        Twin{"stream_limited_10bit_420", Coding{10, "420", 6, false, 1, 13}, stream_says(false, -1)},
        Twin{"gbr_12bit_444_stream_full", Coding{12, "444", 0, true, 1, 13},
             stream_says(true, 0)},
        Twin{"bt2020_10bit_444_stream_limited", Coding{10, "444", 9, false, 1, 13},
             stream_says(false, 9)},
        // A later nclx box that converts alike: both take the first's transfer for the mapping.
        Twin{"second_nclx_of_other_transfer", Coding{10, "422", 9, false, 9, 16},
             [](hb::Item& i) { i.properties.push_back(nclx(1, 13, 9, false)); }},
        // libheif converts by the last box, the own path by the first.
        Twin{"second_nclx_of_other_matrix", Coding{10, "422", 9, false, 9, 16},
             [](hb::Item& i) { i.properties.push_back(nclx(1, 13, 1, true)); }, "two nclx colour boxes that disagree"},
        // libheif passes grey on as it is, where limited range is widened.
        Twin{"grey_10bit_stream_limited", Coding{10, "400", 2, false, 1, 13}, stream_says(false, -1),
             "grey picture is coded in limited range"},
        Twin{"grey_10bit_nclx_limited_pq", Coding{10, "400", 2, false, 9, 16}, unchanged, "grey picture is coded in limited range"},
        Twin{"grey_8bit_nclx_limited", Coding{8, "400", 2, false, 1, 13}, unchanged, "grey picture is coded in limited range"},
        // libheif squeezes limited-range G, B, R planes further rather than widening them.
        Twin{"gbr_12bit_444_nclx_limited", Coding{12, "444", 0, false, 1, 13}, unchanged,
             "G, B and R planes in limited range"},
        Twin{"gbr_12bit_444_stream_limited", Coding{12, "444", 0, false, 1, 13},
             stream_says(false, 0),
             "G, B and R planes in limited range"}),
    [](const testing::TestParamInfo<Twin>& info) { return std::string(info.param.name); });

}  // namespace
