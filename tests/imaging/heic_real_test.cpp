// The program's own HEIC decoding on the real phone and camera files: which of them it takes,
// how close its pixels come to libheif's, and that each comes out upright as libheif's would.
#include "imaging/decode.h"
#include "imaging/heic/heic_layout.h"
#include "imaging/orientation.h"
#include "imaging/photo_gate.h"
#include "imaging/web_image.h"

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
    int width = 0, height = 0;  // of the web copy at 300, upright
    bool in_pixel_test = true;  // the 200-megapixel photo is left to the benchmark
};

const HeicCase HEIC_CASES[] = {
    {"heic/iphone-xr_portrait_irot270_exif6.heic", Path::Own, "6x8 grid, irot 270", 225, 300},
    {"heic/iphone-8plus_arrow-up_irot270_exif6_thumb.heic", Path::Own, "grid without colr, irot 270", 225, 300},
    {"heic/iphone-7plus_exif6_no-irot_depth.heic", Path::Own, "grid, EXIF the only turn", 225, 300},
    {"heic/iphone-13pro_portrait-mode_depth_gainmap_gps.heic", Path::Own, "grid with auxiliary images", 300, 225},
    {"heic/iphone-11pro_stored-portrait_exif-at-eof.heic", Path::Own, "8x6 grid, stored portrait", 225, 300},
    {"heic/iphone-11promax_odd-size_2566x3313.heic", Path::Own, "odd height, partial edge tiles", 232, 300},
    {"heic/nokia-8.3_bogus-irot270_exif1.heif", Path::Own, "7x9 grid, irot 270", 225, 300},
    {"heic/vision-pro_spatial_2-top-level-images.heic", Path::Own, "two grids, the primary second", 300, 300},
    {"heic/libheif_3-top-level-images_primary-is-2nd.heic", Path::Own, "single monochrome item", 64, 64},
    {"heic/heic-content-with-jpg-extension.jpg", Path::Own, "single item", 128, 128},
    {"heic/samsung-s24ultra_200mp_irot270_exif6.heic", Path::Own, "24x32 grid", 225, 300, false},
    {"heic/sony-a7siii_10bit-422_nclx.hif", Path::Libheif, "10-bit 4:2:2", 300, 200},
    {"heic/truncated.heic", Path::Libheif, "iloc past the end of the file", 0, 0},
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

// libheif's picture as today's path turns it (its own irot and imir, else the EXIF tag), in
// sRGB, reduced to the web copy's size.
VImage as_libheif_shows_it(const fs::path& file, int width, int height)
{
    imaging::OpenedPhoto photo = imaging::open_photo(file);
    const int orientation = imaging::orientation_of(photo);
    VImage image = photo.image;
    if (image.bands() < 3) image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    image = image.extract_band(0, VImage::option()->set("n", 3));
    if (photo.image.get_typeof(VIPS_META_ICC_NAME) != 0)
        image = image.icc_transform("srgb", VImage::option()->set("embedded", true)->set("depth", 8));
    image = image.cast(VIPS_FORMAT_UCHAR);
    std::size_t size = 0;
    auto* data = static_cast<std::uint8_t*>(image.write_to_memory(&size));
    imaging::RgbImage rgb{std::vector<std::uint8_t>(data, data + size), image.width(), image.height()};
    g_free(data);
    rgb = imaging::make_upright(std::move(rgb), orientation);
    const VImage upright = VImage::new_from_memory(rgb.pixels.data(), rgb.pixels.size(), rgb.width, rgb.height, 3,
                                                   VIPS_FORMAT_UCHAR);
    return upright
        .resize(static_cast<double>(width) / rgb.width,
                VImage::option()->set("vscale", static_cast<double>(height) / rgb.height)->set("kernel", VIPS_KERNEL_LANCZOS3))
        .copy_memory();
}

TEST_P(RealHeic, ComesOutUprightAsLibheifShowsIt)
{
    REQUIRE_PHOTOS();
    const HeicCase c = GetParam();
    if (c.path != Path::Own || !c.in_pixel_test) GTEST_SKIP() << "not decoded here, or left to the benchmark";
    fixtures::ScratchDir dir;
    const fs::path file = fixtures::photos_dir() / c.file;
    ASSERT_TRUE(resize_for_web(file, dir / "out.jpg", 300));
    const VImage got = fixtures::load(dir / "out.jpg");
    ASSERT_EQ(got.width(), c.width) << c.why;
    ASSERT_EQ(got.height(), c.height) << c.why;
    // JPEG and two resamplers differ by a few levels on a detailed photo: what shows a wrong
    // turn or mirror is that the picture turned otherwise matches better.
    const VImage want = as_libheif_shows_it(file, c.width, c.height);
    const auto difference = [&](const VImage& other) {
        return (got.cast(VIPS_FORMAT_FLOAT) - other.cast(VIPS_FORMAT_FLOAT)).abs().avg();
    };
    const double own = difference(want);
    EXPECT_LT(own, 5.0) << c.why;
    for (const VImage& wrong : {want.rot180(), want.fliphor(), want.flipver()})
        EXPECT_LT(own, 0.5 * difference(wrong)) << c.why;
}

INSTANTIATE_TEST_SUITE_P(Samples, RealHeic, testing::ValuesIn(HEIC_CASES), case_name);

}  // namespace

namespace {

// The batch's memory budget hears what a HEIC decoded here holds: a row of tiles, not the
// whole photo that libheif held.
TEST(RealHeicBudget, CountsARowOfTilesNotTheWholePhoto)
{
    REQUIRE_PHOTOS();
    fixtures::ScratchDir dir;
    std::int64_t held = 0;
    ASSERT_TRUE(resize_for_web(fixtures::photos_dir() / "heic/iphone-xr_portrait_irot270_exif6.heic", dir / "out.jpg",
                               1200, WebOutput{}, {.before_decoding = [&](std::int64_t bytes) { held = bytes; }}));
    // In bytes: a row of 8-bit 4:2:0 tiles at the least, less than the photo as RGB.
    const std::int64_t row_of_tiles = 8 * 512 * 512 * 3 / 2, photo = 4032 * 3024 * 3;
    EXPECT_GE(held, row_of_tiles);
    EXPECT_LT(held, photo);
}

}  // namespace
