// The program's own HEIC decoding on the real phone and camera files: which of them it takes,
// how close its pixels come to libheif's, and that each comes out upright as libheif's would.
#include "imaging/heic_layout.h"
#include "imaging/photo_gate.h"

#include "fixtures.h"
#include "heic_compare.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace fs = std::filesystem;
using vips::VImage;

enum class Path { Own, Libheif };

struct HeicCase {
    const char* file;  // under the photos folder
    Path path;
    const char* why;
    bool in_pixel_test = true;  // the 200-megapixel photo is left to the benchmark
};

const HeicCase HEIC_CASES[] = {
    {"heic/iphone-xr_portrait_irot270_exif6.heic", Path::Own, "6x8 grid, irot 270"},
    {"heic/iphone-8plus_arrow-up_irot270_exif6_thumb.heic", Path::Own, "grid without colr, irot 270"},
    {"heic/iphone-7plus_exif6_no-irot_depth.heic", Path::Own, "grid, EXIF the only turn"},
    {"heic/iphone-13pro_portrait-mode_depth_gainmap_gps.heic", Path::Own, "grid with auxiliary images"},
    {"heic/iphone-11pro_stored-portrait_exif-at-eof.heic", Path::Own, "8x6 grid, stored portrait"},
    {"heic/iphone-11promax_odd-size_2566x3313.heic", Path::Own, "odd height, partial edge tiles"},
    {"heic/nokia-8.3_bogus-irot270_exif1.heif", Path::Own, "7x9 grid, irot 270"},
    {"heic/vision-pro_spatial_2-top-level-images.heic", Path::Own, "two grids, the primary second"},
    {"heic/libheif_3-top-level-images_primary-is-2nd.heic", Path::Own, "single monochrome item"},
    {"heic/heic-content-with-jpg-extension.jpg", Path::Own, "single item"},
    {"heic/samsung-s24ultra_200mp_irot270_exif6.heic", Path::Own, "24x32 grid", false},
    {"heic/sony-a7siii_10bit-422_nclx.hif", Path::Libheif, "10-bit 4:2:2"},
    {"heic/truncated.heic", Path::Libheif, "iloc past the end of the file"},
};

std::string case_name(const testing::TestParamInfo<HeicCase>& info)
{
    std::string name = fs::path(info.param.file).stem().string();
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

std::optional<imaging::HeicLayout> layout_of(const fs::path& file)
{
    try {
        return imaging::own_heic_layout(imaging::open_photo(file));
    } catch (const std::exception&) {
        vips_error_clear();
        return std::nullopt;  // libheif refuses the file itself
    }
}

class RealHeic : public testing::TestWithParam<HeicCase> {};

TEST_P(RealHeic, TakesTheExpectedPath)
{
    REQUIRE_PHOTOS();
    const HeicCase c = GetParam();
    EXPECT_EQ(layout_of(fixtures::photos_dir() / c.file).has_value(), c.path == Path::Own) << c.why;
}

TEST_P(RealHeic, PixelsMatchLibheifs)
{
    REQUIRE_PHOTOS();
    const HeicCase c = GetParam();
    if (c.path != Path::Own || !c.in_pixel_test) GTEST_SKIP() << "not decoded here, or left to the benchmark";
    const fixtures::Difference d = fixtures::own_against_libheif(fixtures::photos_dir() / c.file);
    ASSERT_TRUE(d.decoded) << c.why;
    EXPECT_LE(d.largest, 2) << c.why;
    EXPECT_LT(d.mean, 0.5) << c.why;
    RecordProperty("largest_difference", d.largest);
    RecordProperty("mean_difference", std::to_string(d.mean));
}

INSTANTIATE_TEST_SUITE_P(Samples, RealHeic, testing::ValuesIn(HEIC_CASES), case_name);

}  // namespace
