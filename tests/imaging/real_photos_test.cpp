// Real phone and camera files: every one must come out upright at the expected size, or fail
// cleanly. Kept to one table; the 200-megapixel HEIC is left to the benchmark.
#include "imaging/web_image.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

struct PhotoCase {
    const char* file;  // under the photos folder
    int width, height;  // expected at 1200; 0 x 0 means the conversion must fail
};

class RealPhoto : public testing::TestWithParam<PhotoCase> {};

TEST_P(RealPhoto, ComesOutUprightAtTheExpectedSize)
{
    REQUIRE_PHOTOS();
    const PhotoCase c = GetParam();
    fixtures::ScratchDir dir;
    const fs::path in = fixtures::photos_dir() / c.file;
    const fs::path out = dir / "out.jpg";
    testing::internal::CaptureStderr();
    std::string failure;
    try {
        resize_for_web(in, out, 1200);
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    if (c.width == 0) {
        EXPECT_EQ(failure.rfind("Failed to resize: ", 0), 0u) << failure;
        EXPECT_TRUE(dir.entries().empty());
        return;
    }
    ASSERT_EQ(failure, "");
    const vips::VImage image = fixtures::load(out);
    EXPECT_EQ(image.width(), c.width);
    EXPECT_EQ(image.height(), c.height);
    EXPECT_EQ(image.bands(), 3);
    EXPECT_EQ(image.get_typeof(VIPS_META_EXIF_NAME), 0u);
    EXPECT_EQ(image.get_typeof(VIPS_META_ICC_NAME), 0u);
}

std::string case_name(const testing::TestParamInfo<PhotoCase>& info)
{
    std::string name = fs::path(info.param.file).stem().string();
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(
    Heif, RealPhoto,
    testing::Values(PhotoCase{"heic/iphone-xr_portrait_irot270_exif6.heic", 900, 1200},       // turned once, not twice
                    PhotoCase{"heic/iphone-8plus_arrow-up_irot270_exif6_thumb.heic", 900, 1200},
                    PhotoCase{"heic/iphone-7plus_exif6_no-irot_depth.heic", 900, 1200},       // EXIF is the only turn
                    PhotoCase{"heic/nokia-8.3_bogus-irot270_exif1.heif", 900, 1200},          // the file's own rotation rules
                    PhotoCase{"heic/iphone-13pro_portrait-mode_depth_gainmap_gps.heic", 1200, 900},
                    PhotoCase{"heic/iphone-11pro_stored-portrait_exif-at-eof.heic", 900, 1200},
                    PhotoCase{"heic/iphone-11promax_odd-size_2566x3313.heic", 929, 1200},
                    PhotoCase{"heic/vision-pro_spatial_2-top-level-images.heic", 1200, 1200},
                    PhotoCase{"heic/libheif_3-top-level-images_primary-is-2nd.heic", 64, 64},
                    PhotoCase{"heic/sony-a7siii_10bit-422_nclx.hif", 1200, 801},
                    PhotoCase{"heic/heic-content-with-jpg-extension.jpg", 128, 128},
                    PhotoCase{"heic/truncated.heic", 0, 0}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    JpegPngGif, RealPhoto,
    testing::Values(PhotoCase{"jpeg/large_pixel_12mp_orient6_extended-xmp.jpg", 900, 1200},
                    PhotoCase{"jpeg/iphone-5_8mp_orient3_gps.jpg", 1200, 900},
                    PhotoCase{"jpeg/iphone-13mini_display-p3_mpf-gainmap.jpg", 384, 512},
                    PhotoCase{"jpeg/canon-rebel-t6_adobe-rgb.jpg", 1200, 643},
                    PhotoCase{"jpeg/cmyk-ycck_swop-icc-multi-segment.jpg", 140, 140},
                    PhotoCase{"jpeg/cmyk-ycck_no-icc.jpg", 100, 100},
                    PhotoCase{"jpeg/progressive_canon-350d.jpg", 800, 346},
                    PhotoCase{"jpeg/greyscale.jpg", 128, 128},
                    PhotoCase{"jpeg/bad-exif_ifd-loop_kodak-proback.jpg", 1200, 857},
                    PhotoCase{"jpeg/bad-exif_malformed-app1.jpg", 200, 200},
                    PhotoCase{"jpeg/bad-exif_exifoffset-wrong-type.jpg", 800, 531},
                    PhotoCase{"jpeg/icc-rotates-primaries_rgb-to-gbr.jpg", 1000, 1000},
                    PhotoCase{"jpeg/xyb-jpeg_icc-essential.jpg", 290, 442},
                    PhotoCase{"jpeg/truncated.jpg", 0, 0},
                    PhotoCase{"png/rgb-16bit.png", 290, 442},
                    PhotoCase{"png/palette_trns.png", 256, 256},
                    PhotoCase{"png/rgba_transparent.png", 128, 128},
                    PhotoCase{"png/rgba_interlaced-adam7.png", 162, 150},
                    PhotoCase{"gif/animated_5-frames_transparent.gif", 85, 77}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    ExifOrientations, RealPhoto,
    testing::Values(PhotoCase{"jpeg/orientation/Landscape_0.jpg", 1200, 800}, PhotoCase{"jpeg/orientation/Landscape_1.jpg", 1200, 800},
                    PhotoCase{"jpeg/orientation/Landscape_2.jpg", 1200, 800}, PhotoCase{"jpeg/orientation/Landscape_3.jpg", 1200, 800},
                    PhotoCase{"jpeg/orientation/Landscape_4.jpg", 1200, 800}, PhotoCase{"jpeg/orientation/Landscape_5.jpg", 1200, 800},
                    PhotoCase{"jpeg/orientation/Landscape_6.jpg", 1200, 800}, PhotoCase{"jpeg/orientation/Landscape_7.jpg", 1200, 800},
                    PhotoCase{"jpeg/orientation/Landscape_8.jpg", 1200, 800}, PhotoCase{"jpeg/orientation/Portrait_0.jpg", 800, 1200},
                    PhotoCase{"jpeg/orientation/Portrait_1.jpg", 800, 1200}, PhotoCase{"jpeg/orientation/Portrait_2.jpg", 800, 1200},
                    PhotoCase{"jpeg/orientation/Portrait_3.jpg", 800, 1200}, PhotoCase{"jpeg/orientation/Portrait_4.jpg", 800, 1200},
                    PhotoCase{"jpeg/orientation/Portrait_5.jpg", 800, 1200}, PhotoCase{"jpeg/orientation/Portrait_6.jpg", 800, 1200},
                    PhotoCase{"jpeg/orientation/Portrait_7.jpg", 800, 1200}, PhotoCase{"jpeg/orientation/Portrait_8.jpg", 800, 1200}),
    case_name);

TEST(RealPhotoDetails, PrimaryImageOfAHeifCollectionIsTheGreyOne)
{
    REQUIRE_PHOTOS();
    fixtures::ScratchDir dir;
    ASSERT_TRUE(resize_for_web(fixtures::photos_dir() / "heic/libheif_3-top-level-images_primary-is-2nd.heic",
                               dir / "out.jpg", 1200));
    const vips::VImage out = fixtures::load(dir / "out.jpg");
    for (const auto& [x, y] : {std::pair{10, 10}, {32, 32}, {50, 20}}) {
        const std::vector<double> p = fixtures::pixel(out, x, y);
        EXPECT_LE(std::max({std::abs(p[0] - p[1]), std::abs(p[1] - p[2]), std::abs(p[0] - p[2])}), 4.0);
    }
}

TEST(RealPhotoDetails, ProfileThatSwapsPrimariesIsAppliedBeforeItIsDropped)
{
    REQUIRE_PHOTOS();
    // Decoded without its profile the whole picture's channels are rotated (red shows as blue);
    // converted, it matches what the profile says.
    fixtures::ScratchDir dir;
    const fs::path in = fixtures::photos_dir() / "jpeg/icc-rotates-primaries_rgb-to-gbr.jpg";
    ASSERT_TRUE(resize_for_web(in, dir / "out.jpg", 1200));
    const vips::VImage want = fixtures::load(in).icc_transform("srgb", vips::VImage::option()->set("embedded", true));
    const vips::VImage got = fixtures::load(dir / "out.jpg");
    const double difference = (got.cast(VIPS_FORMAT_FLOAT) - want.cast(VIPS_FORMAT_FLOAT)).abs().avg();
    EXPECT_LT(difference, 4.0);
}

}  // namespace
