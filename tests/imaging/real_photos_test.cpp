// Real phone and camera files: every one must come out upright at the expected size, or fail
// cleanly. Kept to one table; the 200-megapixel HEIC is left to the benchmark.
#include "imaging/web_image.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <lcms2.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

// One row of a parameter table. The test looks at width alone to decide whether failure is
// expected, so width 0 marks a failing file whatever height says.
struct PhotoCase {
    const char* file;  // under the photos folder
    int width, height;  // expected at 1200; 0 x 0 means the conversion must fail
};

// Holds no state of its own. It lets the suites below run one test body over separate tables, each
// under its own name prefix.
class RealPhoto : public testing::TestWithParam<PhotoCase> {};

// A std::runtime_error is turned into its message so that both outcomes pass through the same
// stderr check. An exception of another type is not caught here and fails the test.
TEST_P(RealPhoto, ComesOutUprightAtTheExpectedSize)
{
    REQUIRE_PHOTOS();
    const PhotoCase c = GetParam();
    fixtures::ScratchDir dir;
    const fs::path in = fixtures::photos_dir() / c.file;
    const fs::path out = dir / "out.jpg";
    // gtest permits one stderr capture at a time, and GetCapturedStderr below ends this one. A
    // conversion that throws the expected type still reaches that call because the catch lies
    // between the two.
    testing::internal::CaptureStderr();
    std::string failure;
    try {
        resize_for_web(in, out, 1200);
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    // Checked before the outcomes part, so a file that is meant to fail must be just as silent on
    // stderr as one that converts.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    if (c.width == 0) {
        // rfind with position 0 can match only at the start, which makes this a prefix test. If
        // the conversion wrongly succeeds, failure is empty, rfind returns npos and the check
        // fails too.
        EXPECT_EQ(failure.rfind("Failed to resize: ", 0), 0u) << failure;
        // The directory must hold neither out.jpg nor a partly written file under another name.
        EXPECT_TRUE(dir.entries().empty());
        return;
    }
    // Fatal, since there is no output worth loading after a failed conversion.
    ASSERT_EQ(failure, "");
    const vips::VImage image = fixtures::load(out);
    EXPECT_EQ(image.width(), c.width);
    EXPECT_EQ(image.height(), c.height);
    // Holds for the greyscale, CMYK and transparent rows as well: each must end as plain
    // three-channel colour.
    EXPECT_EQ(image.bands(), 3);
    // get_typeof returns 0 for a field the image does not have, so these two lines require the
    // metadata to be absent, not merely empty.
    EXPECT_EQ(image.get_typeof(VIPS_META_EXIF_NAME), 0u);
    EXPECT_EQ(image.get_typeof(VIPS_META_ICC_NAME), 0u);
}

// gtest accepts only letters, digits and underscores in these names and needs them unique within a
// suite. Folder and extension are dropped, so two files in one table must differ in their stem.
// For example, "heic/nokia-8.3_bogus-irot270_exif1.heif" becomes "nokia_8_3_bogus_irot270_exif1".
std::string case_name(const testing::TestParamInfo<PhotoCase>& info)
{
    std::string name = fs::path(info.param.file).stem().string();
    // isalnum is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast.
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

// The longer side is brought to 1200 and the other follows: 2566x3313 gives 2566 * 1200 / 3313 =
// 929.4, so 929x1200. Rows with both sides under 1200 expect no enlargement to it.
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

// Damaged EXIF alone must not stop a conversion, so those rows expect a normal size, while the
// truncated file must fail and leave nothing behind.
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

// EXIF orientations 5 to 8 swap width and height, so a turn that is missed or made twice shows up
// as 800x1200 in a Landscape row. 0 lies outside the defined range of 1 to 8 and must still
// convert.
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
    // All three points lie inside the 64x64 output that the table above expects for this file.
    for (const auto& [x, y] : {std::pair{10, 10}, {32, 32}, {50, 20}}) {
        const std::vector<double> p = fixtures::pixel(out, x, y);
        // Grey means nearly equal channels, and the largest pairwise gap of 4 leaves room for JPEG
        // loss: 120, 122, 118 has gaps of 2, 4 and 2 and just passes.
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
    // The reference comes from libvips applying the embedded profile to the unscaled input. It can
    // be compared pixel by pixel because this file is 1000x1000 and keeps its size at 1200.
    const vips::VImage want = fixtures::load(in).icc_transform("srgb", vips::VImage::option()->set("embedded", true));
    const vips::VImage got = fixtures::load(dir / "out.jpg");
    // abs comes before avg so that errors of opposite sign cannot cancel. Swapped channels stand
    // out clearly: (200, 50, 50) against (50, 200, 50) averages 100.
    const double difference = (got.cast(VIPS_FORMAT_FLOAT) - want.cast(VIPS_FORMAT_FLOAT)).abs().avg();
    EXPECT_LT(difference, 4.0);
}

}  // namespace

namespace {

// The mean of each channel after converting the decoded pixels through the file's own
// profile to sRGB with lcms2 directly, as a plain colour-managed viewer shows the photo.
std::vector<double> mean_through_own_profile(const fs::path& file)
{
    vips::VImage image = fixtures::load(file);
    std::size_t icc_size = 0;
    // The blob belongs to the image, so it is not freed here.
    const void* icc = image.get_blob(VIPS_META_ICC_NAME, &icc_size);
    cmsHPROFILE source = cmsOpenProfileFromMem(icc, static_cast<cmsUInt32Number>(icc_size));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM transform = cmsCreateTransform(source, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    std::size_t size = 0;
    // Keeps exactly three 8-bit bands, the packed layout that TYPE_RGB_8 describes.
    auto* pixels = static_cast<std::uint8_t*>(image.extract_band(0, vips::VImage::option()->set("n", 3))
                                                  .cast(VIPS_FORMAT_UCHAR)
                                                  .write_to_memory(&size));
    std::vector<double> mean(3, 0.0);
    if (transform) {
        // lcms2 counts pixels, not bytes, hence size / 3. Converting in place works because input
        // and output share one pixel layout.
        cmsDoTransform(transform, pixels, pixels, static_cast<cmsUInt32Number>(size / 3));
        // Bytes are interleaved, so i % 3 is the channel.
        for (std::size_t i = 0; i < size; ++i) mean[i % 3] += pixels[i];
        for (double& m : mean) m /= static_cast<double>(size / 3);
        cmsDeleteTransform(transform);
    }
    // write_to_memory hands its buffer to the caller, to be released with g_free.
    g_free(pixels);
    cmsCloseProfile(srgb);
    if (source) cmsCloseProfile(source);
    return mean;
}

TEST(RealPhotoDetails, ProfileWithOnlyAPerceptualTableIsApplied)
{
    REQUIRE_PHOTOS();
    // Its pixels are stored in a space of their own, green and purple when shown as they are;
    // the profile, which has no colorimetric table, turns them into a wheat field.
    fixtures::ScratchDir dir;
    const fs::path in = fixtures::photos_dir() / "jpeg/xyb-jpeg_icc-essential.jpg";
    ASSERT_TRUE(resize_for_web(in, dir / "out.jpg", 1200));
    const std::vector<double> want = mean_through_own_profile(in);
    const vips::VImage got = fixtures::load(dir / "out.jpg");
    // Comparing whole-channel means needs no matching pixels, so JPEG noise largely averages out,
    // while colours left in the file's own space would shift the means.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got.extract_band(c).avg(), want[static_cast<std::size_t>(c)], 2.0) << "channel " << c;
}

}  // namespace
