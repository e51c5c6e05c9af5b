// The program's own HEIC decoding on the real phone and camera files: which of them it takes,
// how close its pixels come to libheif's, and that each comes out upright as libheif's would.
#include "imaging/heic_decode.h"
#include "imaging/heic_layout.h"
#include "imaging/orientation.h"
#include "imaging/photo_gate.h"
#include "imaging/web_image.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

// libheif's decode as libvips gives it (irot and imir applied), as 8-bit RGB.
VImage libheif_rgb(const fs::path& file)
{
    VImage image = imaging::open_photo(file).image;
    if (image.bands() < 3) image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    return image.extract_band(0, VImage::option()->set("n", 3)).cast(VIPS_FORMAT_UCHAR).copy_memory();
}

TEST_P(RealHeic, PixelsMatchLibheifs)
{
    REQUIRE_PHOTOS();
    const HeicCase c = GetParam();
    if (c.path != Path::Own || !c.in_pixel_test) GTEST_SKIP() << "not decoded here, or left to the benchmark";
    const fs::path file = fixtures::photos_dir() / c.file;
    imaging::OpenedPhoto photo = imaging::open_photo(file);
    const std::optional<imaging::HeicLayout> layout = imaging::own_heic_layout(photo);
    ASSERT_TRUE(layout);
    imaging::RgbImage own = imaging::decode_heic_reduced(photo.source.get_source(), *layout, layout->width,
                                                         layout->height, 2);
    own = imaging::make_upright(std::move(own), layout->orientation);

    const VImage want = libheif_rgb(file);
    ASSERT_EQ(own.width, want.width());
    ASSERT_EQ(own.height, want.height());
    std::size_t size = 0;
    const auto* theirs = static_cast<const std::uint8_t*>(want.write_to_memory(&size));
    ASSERT_EQ(size, own.pixels.size());
    int worst = 0;
    double total = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const int d = std::abs(static_cast<int>(own.pixels[i]) - theirs[i]);
        worst = std::max(worst, d);
        total += d;
    }
    g_free(const_cast<std::uint8_t*>(theirs));
    const double mean = total / static_cast<double>(size);
    EXPECT_LE(worst, 2) << c.why;
    EXPECT_LT(mean, 0.5) << c.why;
    RecordProperty("largest_difference", worst);
    RecordProperty("mean_difference", std::to_string(mean));
}

INSTANTIATE_TEST_SUITE_P(Samples, RealHeic, testing::ValuesIn(HEIC_CASES), case_name);

}  // namespace
