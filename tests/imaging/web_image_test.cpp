#include "imaging/web_image.h"

#include "fixtures.h"
#ifdef __linux__
#include "support/process_stats.h"
#endif

#include <gtest/gtest.h>

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using fixtures::flat_image;
using fixtures::load;
using fixtures::make_image;
using fixtures::pixel;
using fixtures::ScratchDir;
using vips::VImage;

std::string path_text(const fs::path& p) { return fixtures::utf8(p); }

void save(VImage image, const fs::path& file, vips::VOption* options = nullptr)
{
    image.write_to_file(path_text(file).c_str(), options);
}

// Runs a conversion that must fail; returns its message and checks that it printed nothing.
std::string failure_of(const fs::path& in, const fs::path& out, int max_dimension)
{
    testing::internal::CaptureStderr();
    std::string message = "(no failure)";
    try {
        resize_for_web(in, out, max_dimension);
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    return message;
}

bool near(const std::vector<double>& got, const std::vector<double>& want, double tolerance)
{
    for (std::size_t c = 0; c < want.size(); ++c)
        if (std::abs(got[c] - want[c]) > tolerance) return false;
    return true;
}

std::string describe(const std::vector<double>& v)
{
    std::string s;
    for (double x : v) s += std::to_string(static_cast<int>(x)) + " ";
    return s;
}

struct SizeCase {
    int width, height, orientation, max_dimension, out_w, out_h;
};

class WebSize : public testing::TestWithParam<SizeCase> {};

TEST_P(WebSize, FollowsTheTruncatingRule)
{
    const SizeCase c = GetParam();
    ScratchDir dir;
    VImage image = flat_image(c.width, c.height, {90, 120, 150});
    image.set(VIPS_META_ORIENTATION, c.orientation);
    save(image, dir / "in.jpg");
    ASSERT_TRUE(resize_for_web(dir / "in.jpg", dir / "out.jpg", c.max_dimension));
    const VImage out = load(dir / "out.jpg");
    EXPECT_EQ(out.width(), c.out_w);
    EXPECT_EQ(out.height(), c.out_h);
}

INSTANTIATE_TEST_SUITE_P(Cases, WebSize,
                         testing::Values(SizeCase{800, 600, 1, 600, 600, 450},   // landscape
                                         SizeCase{800, 600, 6, 600, 450, 600},   // stored sideways
                                         SizeCase{161, 120, 1, 100, 99, 74},     // long edge one short
                                         SizeCase{800, 450, 1, 600, 600, 337},   // 337.5 truncated
                                         SizeCase{640, 480, 1, 600, 600, 450},
                                         SizeCase{300, 200, 1, 300, 300, 200},   // equal: unchanged
                                         SizeCase{300, 200, 8, 1200, 200, 300},  // smaller: never enlarged
                                         SizeCase{300, 200, 1, 2147483647, 300, 200}));

// A picture whose four quadrants have different colours, so any wrong turn shows.
VImage marked(int width, int height)
{
    return make_image(width, height, 3, [=](int x, int y, int c) {
        static const int colours[4][3] = {{230, 20, 20}, {20, 230, 20}, {20, 20, 230}, {230, 230, 20}};
        return colours[(y >= height / 2) * 2 + (x >= width / 2)][c];
    });
}

void expect_quadrants(const VImage& got, const VImage& want)
{
    ASSERT_EQ(got.width(), want.width());
    ASSERT_EQ(got.height(), want.height());
    for (const auto& [fx, fy] : {std::pair{1, 1}, {3, 1}, {1, 3}, {3, 3}}) {
        const int x = got.width() * fx / 4, y = got.height() * fy / 4;
        EXPECT_TRUE(near(pixel(got, x, y), pixel(want, x, y), 30))
            << "at " << x << "," << y << ": " << describe(pixel(got, x, y)) << "vs " << describe(pixel(want, x, y));
    }
}

TEST(WebImage, TurnsEveryExifOrientationUpright)
{
    ScratchDir dir;
    const VImage upright = marked(48, 32);
    // The stored picture for each tag: what a camera held that way would have written.
    const VImage stored[9] = {upright,
                              upright,
                              upright.flip(VIPS_DIRECTION_HORIZONTAL),
                              upright.rot180(),
                              upright.flip(VIPS_DIRECTION_VERTICAL),
                              upright.rot90().flip(VIPS_DIRECTION_HORIZONTAL),
                              upright.rot270(),
                              upright.rot270().flip(VIPS_DIRECTION_HORIZONTAL),
                              upright.rot90()};
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        VImage image = stored[orientation].copy();
        image.set(VIPS_META_ORIENTATION, orientation);
        const fs::path in = dir / ("o" + std::to_string(orientation) + ".jpg");
        save(image, in, VImage::option()->set("Q", 98));
        expect_quadrants(load(in).autorot(), upright);  // the fixture itself is right

        ASSERT_TRUE(resize_for_web(in, dir / "out.jpg", 1000));
        expect_quadrants(load(dir / "out.jpg"), upright);

        // The same photo reduced: still upright, with the upright image's proportions.
        ASSERT_TRUE(resize_for_web(in, dir / "small.jpg", 24));
        expect_quadrants(load(dir / "small.jpg"), upright.resize(0.5));
    }
}

struct SourceCase {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::vector<double> expected;  // colour at the centre of the output; empty: as decoded, alpha dropped
};

TEST(WebImage, ConvertsEverySourceKindToEightBitRgb)
{
    ScratchDir dir;
    const std::vector<SourceCase> cases = {
        // Alpha is dropped, not blended: a fully transparent pixel keeps its colour.
        {"rgba.png", [](const fs::path& f) { save(flat_image(40, 30, {200, 40, 10, 0}), f); }, {200, 40, 10}},
        {"grey-alpha.png", [](const fs::path& f) { save(flat_image(40, 30, {90, 128}).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)), f); }, {90, 90, 90}},
        {"grey.jpg", [](const fs::path& f) { save(flat_image(40, 30, {77}).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)), f); }, {77, 77, 77}},
        // Palette PNGs with transparency: see the real-photo table (this libvips writes unreliable palettes).
        {"16bit.png", [](const fs::path& f) {
             save((flat_image(40, 30, {100, 150, 200}).cast(VIPS_FORMAT_USHORT) * 257).cast(VIPS_FORMAT_USHORT).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)), f);
         }, {100, 150, 200}},
        {"cmyk.jpg", [](const fs::path& f) { save(flat_image(40, 30, {0, 0, 0, 0}).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK)), f); }, {255, 255, 255}},
        {"rgb.gif", [](const fs::path& f) { save(flat_image(40, 30, {255, 0, 0}), f); }, {255, 0, 0}},
        {"rgb.webp", [](const fs::path& f) { save(flat_image(40, 30, {0, 0, 255}), f, VImage::option()->set("lossless", true)); }, {0, 0, 255}},
        {"rgb.tif", [](const fs::path& f) { save(flat_image(40, 30, {0, 255, 0}), f); }, {0, 255, 0}},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(dir / c.name);
        ASSERT_TRUE(resize_for_web(dir / c.name, dir / "out.jpg", 20));
        const VImage out = load(dir / "out.jpg");
        EXPECT_EQ(out.bands(), 3);
        EXPECT_EQ(out.format(), VIPS_FORMAT_UCHAR);
        EXPECT_EQ(out.width(), 20);
        EXPECT_EQ(out.height(), 15);
        std::vector<double> expected = c.expected;
        if (expected.empty()) {
            expected = pixel(load(dir / c.name), 20, 15);
            expected.resize(3);
        }
        EXPECT_TRUE(near(pixel(out, 10, 7), expected, 6)) << describe(pixel(out, 10, 7)) << "vs " << describe(expected);
    }
}

// What a batch starts first: the bytes the pixels decode to, from the header, so that a camera's
// deep HEIF goes before phone photos of about its size; a HEIC this program decodes is costed
// from its own boxes, and the same.
TEST(WebImage, CostsWhatThePixelsDecodeTo)
{
    ScratchDir dir;
    save(flat_image(40, 30, {10, 20, 30}), dir / "rgb.jpg");
    save((flat_image(40, 30, {100, 150, 200}).cast(VIPS_FORMAT_USHORT) * 257)
             .cast(VIPS_FORMAT_USHORT)
             .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)),
         dir / "16bit.png");
    fixtures::write_bytes(dir / "notes.txt", {'n', 'o', 't', 'e', 's'});
    std::vector<std::pair<fs::path, std::int64_t>> cases = {
        {dir / "rgb.jpg", 40 * 30}, {dir / "16bit.png", 2 * 40 * 30}, {dir / "notes.txt", 0}, {dir / "none.jpg", 0}};
    try {
        save(flat_image(40, 30, {10, 20, 30}), dir / "rgb.heic");
        cases.emplace_back(dir / "rgb.heic", 40 * 30);
    } catch (const std::exception&) {
        vips_error_clear();  // no HEIC encoder here
    }
    if (const fs::path photos = fixtures::photos_dir(); !photos.empty()) {
        cases.emplace_back(photos / "heic/iphone-xr_portrait_irot270_exif6.heic", 4032 * 3024);
        cases.emplace_back(photos / "heic/sony-a7siii_10bit-422_nclx.hif", 2 * 4240 * 2832);
    }
    for (const auto& [photo, cost] : cases) {
        SCOPED_TRACE(photo.filename().string());
        EXPECT_EQ(header_cost(photo), cost);
    }
}

std::vector<std::uint8_t> builtin_profile(const char* name)
{
    VipsBlob* blob = nullptr;
    if (vips_profile_load(name, &blob, nullptr) != 0 || !blob) return {};
    std::size_t size = 0;
    const auto* data = static_cast<const std::uint8_t*>(vips_blob_get(blob, &size));
    std::vector<std::uint8_t> bytes(data, data + size);
    vips_area_unref(reinterpret_cast<VipsArea*>(blob));
    return bytes;
}

TEST(WebImage, ConvertsTaggedColoursToSrgbAndDropsTheProfile)
{
    ScratchDir dir;
    const std::vector<std::uint8_t> p3 = builtin_profile("p3");
    ASSERT_FALSE(p3.empty());
    VImage tagged = flat_image(64, 48, {40, 160, 90});
    vips_image_set_blob_copy(tagged.get_image(), VIPS_META_ICC_NAME, p3.data(), p3.size());
    save(tagged, dir / "p3.png");
    const std::vector<double> want = tagged.icc_transform("srgb", VImage::option()->set("embedded", true))(0, 0);

    ASSERT_TRUE(resize_for_web(dir / "p3.png", dir / "out.jpg", 32));
    const VImage out = load(dir / "out.jpg");
    EXPECT_EQ(out.get_typeof(VIPS_META_ICC_NAME), 0u);
    EXPECT_TRUE(near(pixel(out, 16, 12), want, 3)) << describe(pixel(out, 16, 12)) << "vs " << describe(want);
    EXPECT_FALSE(near(pixel(out, 16, 12), {40, 160, 90}, 10)) << "the P3 values were copied unconverted";

    // Untagged pixels pass unchanged.
    save(flat_image(64, 48, {40, 160, 90}), dir / "plain.png");
    ASSERT_TRUE(resize_for_web(dir / "plain.png", dir / "out.jpg", 32));
    EXPECT_TRUE(near(pixel(load(dir / "out.jpg"), 16, 12), {40, 160, 90}, 3));
}

// A profile with nothing but a perceptual lookup table (A2B0), as some encoders write, whose
// device values mean the sRGB colour that `to_srgb` gives for them (16-bit values both ways).
using DeviceToSrgb = void (*)(const cmsUInt16Number* device, cmsUInt16Number* srgb);

std::vector<std::uint8_t> lookup_table_profile(cmsColorSpaceSignature space, cmsProfileClassSignature device_class,
                                               int channels, DeviceToSrgb to_srgb)
{
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    struct Sampling {
        cmsHTRANSFORM to_lab;
        DeviceToSrgb to_srgb;
    } sampling{cmsCreateTransform(srgb, TYPE_RGB_16, lab, TYPE_LabV2_16, INTENT_RELATIVE_COLORIMETRIC, 0), to_srgb};
    cmsStage* table = cmsStageAllocCLut16bit(nullptr, channels == 3 ? 17 : 9, channels, 3, nullptr);
    cmsStageSampleCLut16bit(
        table,
        [](const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) -> cmsInt32Number {
            const auto* how = static_cast<const Sampling*>(cargo);
            cmsUInt16Number rgb[3];
            how->to_srgb(in, rgb);
            cmsDoTransform(how->to_lab, rgb, out, 1);
            return TRUE;
        },
        &sampling, 0);
    cmsPipeline* a2b0 = cmsPipelineAlloc(nullptr, channels, 3);
    cmsPipelineInsertStage(a2b0, cmsAT_BEGIN, table);

    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(profile, 2.1);  // written as lut16, which takes a table alone
    cmsSetDeviceClass(profile, device_class);
    cmsSetColorSpace(profile, space);
    cmsSetPCS(profile, cmsSigLabData);
    cmsSetHeaderRenderingIntent(profile, INTENT_PERCEPTUAL);
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsWriteTag(profile, cmsSigAToB0Tag, a2b0);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<std::uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);

    cmsCloseProfile(profile);
    cmsPipelineFree(a2b0);
    cmsDeleteTransform(sampling.to_lab);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);
    return bytes;
}

// An RGB display profile of that kind: stored (r, g, b) means the sRGB colour (g, b, r).
std::vector<std::uint8_t> perceptual_only_profile()
{
    return lookup_table_profile(cmsSigRgbData, cmsSigDisplayClass, 3, [](const cmsUInt16Number* in, cmsUInt16Number* rgb) {
        rgb[0] = in[1];
        rgb[1] = in[2];
        rgb[2] = in[0];
    });
}

TEST(WebImage, AppliesAProfileThatOffersOnlyPerceptualRendering)
{
    ScratchDir dir;
    const std::vector<std::uint8_t> icc = perceptual_only_profile();
    ASSERT_FALSE(icc.empty());
    {
        cmsHPROFILE profile = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
        ASSERT_NE(profile, nullptr);
        EXPECT_FALSE(cmsIsIntentSupported(profile, INTENT_RELATIVE_COLORIMETRIC, LCMS_USED_AS_INPUT));
        cmsCloseProfile(profile);
    }
    VImage tagged = flat_image(64, 48, {40, 160, 90});
    vips_image_set_blob_copy(tagged.get_image(), VIPS_META_ICC_NAME, icc.data(), icc.size());
    save(tagged, dir / "lut.png");

    ASSERT_TRUE(resize_for_web(dir / "lut.png", dir / "out.jpg", 32));
    const VImage out = load(dir / "out.jpg");
    EXPECT_EQ(out.get_typeof(VIPS_META_ICC_NAME), 0u);
    EXPECT_TRUE(near(pixel(out, 16, 12), {160, 90, 40}, 4)) << describe(pixel(out, 16, 12));
}

// A CMYK press profile whose inks mean other colours than ink does: cyan prints yellow, magenta
// cyan and yellow magenta, so a photo converted through a generic CMYK profile instead shows.
std::vector<std::uint8_t> rotating_cmyk_profile()
{
    return lookup_table_profile(cmsSigCmykData, cmsSigOutputClass, 4, [](const cmsUInt16Number* in, cmsUInt16Number* rgb) {
        const auto left = [&](int ink) {
            return static_cast<cmsUInt16Number>((65535.0 - in[ink]) * (65535.0 - in[3]) / 65535.0);
        };
        rgb[0] = left(1);
        rgb[1] = left(2);
        rgb[2] = left(0);
    });
}

// sRGB's primaries and white with a linear tone curve: not sRGB, however alike the two look.
std::vector<std::uint8_t> linear_srgb_profile()
{
    cmsCIExyY white;
    cmsWhitePointFromTemp(&white, 6504);
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve* curves[3] = {linear, linear, linear};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<std::uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    cmsFreeToneCurve(linear);
    return bytes;
}

TEST(WebImage, AppliesEmbeddedProfilesThatOnlyResembleTheUsualOnes)
{
    struct Case {
        const char* name;
        VImage image;
        std::vector<std::uint8_t> icc;
        std::vector<double> want;
    };
    const Case cases[] = {
        // Full cyan ink: yellow through its own profile, cyan through a generic one.
        {"cmyk.jpg", flat_image(40, 30, {255, 0, 0, 0}).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK)),
         rotating_cmyk_profile(), {255, 255, 0}},
        // Linear mid-grey is sRGB 188, not 128.
        {"linear.png", flat_image(40, 30, {128, 128, 128}), linear_srgb_profile(), {188, 188, 188}},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.icc.empty());
        VImage tagged = c.image.copy();
        vips_image_set_blob_copy(tagged.get_image(), VIPS_META_ICC_NAME, c.icc.data(), c.icc.size());
        save(tagged, dir / c.name);
        ASSERT_TRUE(resize_for_web(dir / c.name, dir / "out.jpg", 20));
        const VImage out = load(dir / "out.jpg");
        EXPECT_TRUE(near(pixel(out, 10, 7), c.want, 8)) << describe(pixel(out, 10, 7)) << "vs " << describe(c.want);
    }
}

// A press profile as real ones are: its darkest inks print a dark grey (sRGB 41), not black.
std::vector<std::uint8_t> grey_black_cmyk_profile()
{
    return lookup_table_profile(cmsSigCmykData, cmsSigOutputClass, 4, [](const cmsUInt16Number* in, cmsUInt16Number* rgb) {
        for (int c = 0; c < 3; ++c)
            rgb[c] = static_cast<cmsUInt16Number>((65535.0 - 0.6 * in[c]) * (65535.0 - 0.6 * in[3]) / 65535.0);
    });
}

// The darkest a CMYK photo's inks print becomes black, as photo editors convert with
// black-point compensation: through its own profile, and through the generic one when it has
// none (whose rich black is bluish, so blue keeps a little). Paper stays white.
TEST(WebImage, CmykBlackComesOutBlack)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> icc;  // empty: untagged
        std::vector<double> black;
        double tolerance;
    };
    const Case cases[] = {{"press.jpg", grey_black_cmyk_profile(), {0, 0, 0}, 3},
                          {"untagged.jpg", {}, {0, 0, 10}, 10}};
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VImage inks = VImage::black(40, 30, VImage::option()->set("bands", 4)).cast(VIPS_FORMAT_UCHAR);
        inks = inks.insert(flat_image(20, 30, {255, 255, 255, 255}), 20, 0);
        inks = inks.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
        if (!c.icc.empty()) vips_image_set_blob_copy(inks.get_image(), VIPS_META_ICC_NAME, c.icc.data(), c.icc.size());
        save(inks, dir / c.name, VImage::option()->set("Q", 100));
        ASSERT_TRUE(resize_for_web(dir / c.name, dir / "out.jpg", 40));
        const VImage out = load(dir / "out.jpg");
        EXPECT_TRUE(near(pixel(out, 8, 15), {255, 255, 255}, 2)) << describe(pixel(out, 8, 15));
        EXPECT_TRUE(near(pixel(out, 32, 15), c.black, c.tolerance)) << describe(pixel(out, 32, 15));
    }
}

// The JPEG markers of a file, in order, with their payloads.
std::vector<std::pair<int, std::vector<std::uint8_t>>> markers(const std::vector<std::uint8_t>& f)
{
    std::vector<std::pair<int, std::vector<std::uint8_t>>> out;
    std::size_t at = 2;
    while (at + 4 <= f.size() && f[at] == 0xFF) {
        const int marker = f[at + 1];
        const std::size_t length = f[at + 2] << 8 | f[at + 3];
        out.emplace_back(marker, std::vector<std::uint8_t>(f.begin() + at + 4, f.begin() + at + 2 + length));
        if (marker == 0xDA) break;  // entropy-coded data follows
        at += 2 + length;
    }
    return out;
}

TEST(WebImage, WritesBaselineJfifAt72DpiWithQuality90TablesAndNothingElse)
{
    ScratchDir dir;
    std::mt19937 random(7);
    VImage photo = make_image(300, 200, 3, [&](int x, int y, int) { return (x * y + static_cast<int>(random() % 40)) % 256; });
    photo.set(VIPS_META_ORIENTATION, 1);
    save(photo, dir / "in.jpg", VImage::option()->set("Q", 95));  // carries EXIF and XMP-free APP1
    ASSERT_TRUE(resize_for_web(dir / "in.jpg", dir / "out.jpg", 150));

    const std::vector<std::uint8_t> file = fixtures::read_bytes(dir / "out.jpg");
    ASSERT_GE(file.size(), 4u);
    EXPECT_EQ(file[0], 0xFF);
    EXPECT_EQ(file[1], 0xD8);
    const auto found = markers(file);
    ASSERT_FALSE(found.empty());

    // JFIF APP0 first: version, unit 1 (dots per inch), density 72 x 72.
    ASSERT_EQ(found[0].first, 0xE0);
    const std::vector<std::uint8_t>& app0 = found[0].second;
    ASSERT_GE(app0.size(), 12u);
    EXPECT_EQ(std::string(app0.begin(), app0.begin() + 5), std::string("JFIF\0", 5));
    EXPECT_EQ(app0[7], 1);
    EXPECT_EQ(app0[8] << 8 | app0[9], 72);
    EXPECT_EQ(app0[10] << 8 | app0[11], 72);

    // The standard's tables scaled to quality 90 by the IJG rule (scale 20%).
    static const int luminance[64] = {16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55,
                                      14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62,
                                      18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
                                      49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    static const int chrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                        24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                        99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                        99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
    static const int zigzag[64] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48,
                                   41, 34, 27, 20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22,
                                   15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55,
                                   62, 63};
    std::vector<std::vector<int>> tables;
    int sof = 0;
    std::vector<int> huffman_symbol_counts;
    for (const auto& [marker, payload] : found) {
        EXPECT_FALSE(marker >= 0xE1 && marker <= 0xEF) << "unexpected APP" << (marker - 0xE0);
        EXPECT_NE(marker, 0xFE) << "unexpected comment";
        if (marker == 0xDB)
            for (std::size_t at = 0; at + 65 <= payload.size(); at += 65)
                tables.emplace_back(payload.begin() + at + 1, payload.begin() + at + 65);
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            sof = marker;
            ASSERT_EQ(payload[5], 3);                  // components
            EXPECT_EQ(payload[7], 0x22);               // Y sampled 2x2
            EXPECT_EQ(payload[10], 0x11);              // Cb 1x1
            EXPECT_EQ(payload[13], 0x11);              // Cr 1x1
        }
        if (marker == 0xC4)
            for (std::size_t at = 0; at + 17 <= payload.size();) {
                int symbols = 0;
                for (int i = 1; i <= 16; ++i) symbols += payload[at + i];
                huffman_symbol_counts.push_back(symbols);
                at += 17 + static_cast<std::size_t>(symbols);
            }
    }
    EXPECT_EQ(sof, 0xC0) << "not baseline";
    ASSERT_EQ(tables.size(), 2u);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(tables[0][i], std::clamp((luminance[zigzag[i]] * 20 + 50) / 100, 1, 255));
        EXPECT_EQ(tables[1][i], std::clamp((chrominance[zigzag[i]] * 20 + 50) / 100, 1, 255));
    }
    // Optimised tables list only the symbols this image uses, never the standard's full sets.
    ASSERT_EQ(huffman_symbol_counts.size(), 4u);
    const std::vector<int> standard = {12, 162, 12, 162};
    EXPECT_NE(huffman_symbol_counts, standard);
}

struct FailureCase {
    const char* name;
    std::function<void(const ScratchDir&)> make;  // creates "in" under the folder
    int max_dimension;
    const char* output;  // relative to the folder
};

TEST(WebImage, FailuresCarryThePrefixAndLeaveNoFile)
{
    const std::vector<FailureCase> cases = {
        {"missing file", [](const ScratchDir&) {}, 100, "out.jpg"},
        {"text named .jpg", [](const ScratchDir& d) { fixtures::write_bytes(d / "in", {'h', 'e', 'l', 'l', 'o', '\n'}); }, 100, "out.jpg"},
        {"empty file", [](const ScratchDir& d) { fixtures::write_bytes(d / "in", {}); }, 100, "out.jpg"},
        // libvips reads this text as a 2 x 2 image, but it is no photo format.
        {"libvips matrix text", [](const ScratchDir& d) { fixtures::write_bytes(d / "in", {'2', ' ', '2', '\n', '1', ' ', '2', '\n', '3', ' ', '4', '\n'}); }, 100, "out.jpg"},
        {"truncated JPEG", [](const ScratchDir& d) {
             std::mt19937 random(3);
             save(make_image(256, 256, 3, [&](int, int, int) { return static_cast<int>(random() % 256); }), d / "full.jpg");
             std::vector<std::uint8_t> bytes = fixtures::read_bytes(d / "full.jpg");
             bytes.resize(bytes.size() / 2);
             fixtures::write_bytes(d / "in", bytes);
             fs::remove(d / "full.jpg");
         }, 100, "out.jpg"},
        {"truncated PNG", [](const ScratchDir& d) {
             std::mt19937 random(4);
             save(make_image(256, 256, 3, [&](int, int, int) { return static_cast<int>(random() % 256); }), d / "full.png");
             std::vector<std::uint8_t> bytes = fixtures::read_bytes(d / "full.png");
             bytes.resize(bytes.size() / 2);
             fixtures::write_bytes(d / "in", bytes);
             fs::remove(d / "full.png");
         }, 100, "out.jpg"},
        {"target 0", [](const ScratchDir& d) { save(flat_image(50, 40, {1, 2, 3}), d / "in.png"); fs::rename(d / "in.png", d / "in"); }, 0, "out.jpg"},
        {"negative target", [](const ScratchDir& d) { save(flat_image(50, 40, {1, 2, 3}), d / "in.png"); fs::rename(d / "in.png", d / "in"); }, -5, "out.jpg"},
        {"500 x 2 at 100", [](const ScratchDir& d) { save(flat_image(500, 2, {1, 2, 3}), d / "in.png"); fs::rename(d / "in.png", d / "in"); }, 100, "out.jpg"},
        {"missing output folder", [](const ScratchDir& d) { save(flat_image(50, 40, {1, 2, 3}), d / "in.png"); fs::rename(d / "in.png", d / "in"); }, 100, "no/such/folder/out.jpg"},
        {"output is a folder", [](const ScratchDir& d) {
             save(flat_image(50, 40, {1, 2, 3}), d / "in.png");
             fs::rename(d / "in.png", d / "in");
             fs::create_directory(d / "out.jpg");
         }, 100, "out.jpg"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        c.make(dir);
        const auto before = dir.entries();
        const std::string message = failure_of(dir / "in", dir / c.output, c.max_dimension);
        EXPECT_EQ(message.rfind("Failed to resize: ", 0), 0u) << message;
        EXPECT_GT(message.size(), std::string("Failed to resize: ").size()) << "the cause is missing";
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        EXPECT_EQ(dir.entries(), before) << "a file was left behind";
    }
}

TEST(WebImage, FailureLeavesAnEarlierOutputUntouchedAndSuccessReplacesIt)
{
    ScratchDir dir;
    fixtures::write_bytes(dir / "out.jpg", {'o', 'l', 'd'});
    fixtures::write_bytes(dir / "broken.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0x00});
    failure_of(dir / "broken.jpg", dir / "out.jpg", 100);
    EXPECT_EQ(fixtures::read_bytes(dir / "out.jpg"), (std::vector<std::uint8_t>{'o', 'l', 'd'}));

    save(flat_image(50, 40, {1, 2, 3}), dir / "good.png");
    ASSERT_TRUE(resize_for_web(dir / "good.png", dir / "out.jpg", 100));
    EXPECT_EQ(load(dir / "out.jpg").width(), 50);
    EXPECT_EQ(dir.entries().size(), 3u) << "a temporary file was left behind";
}

TEST(WebImage, RecognisesFormatsByContentAndTakesAnyFileName)
{
    ScratchDir dir;
    // A PNG named .jpg, and names with spaces, quotes, brackets (load options in libvips' syntax)
    // and characters of other scripts. Windows allows no '"' in a file name.
    const std::vector<fs::path> names = {
        "really-a-png.jpg",
#ifdef _WIN32
        fs::path(u8"IMG [1] 'quoted' [page=2].png"),
#else
        fs::path(u8"IMG [1] 'quoted' \"double\" [page=2].png"),
#endif
        fs::path(u8"фото 写真 📷.heic"),
    };
    for (const fs::path& name : names) {
        SCOPED_TRACE(path_text(name));
        save(marked(40, 20), dir / "tmp.png");
        fs::rename(dir / "tmp.png", dir / name);
        fs::path out = dir / name;
        out.replace_extension(".out");
        ASSERT_TRUE(resize_for_web(dir / name, out, 1000));
        expect_quadrants(load(out), marked(40, 20));
    }
}

TEST(WebImage, ReadsTheFirstFrameOfAnAnimation)
{
    ScratchDir dir;
    // Two frames stacked as pages: red then blue.
    VImage frames = flat_image(30, 20, {255, 0, 0}).join(flat_image(30, 20, {0, 0, 255}), VIPS_DIRECTION_VERTICAL);
    frames.set("page-height", 20);
    save(frames, dir / "anim.gif");
    ASSERT_TRUE(resize_for_web(dir / "anim.gif", dir / "out.jpg", 1000));
    const VImage out = load(dir / "out.jpg");
    EXPECT_EQ(out.height(), 20);
    EXPECT_TRUE(near(pixel(out, 15, 10), {255, 0, 0}, 8)) << describe(pixel(out, 15, 10));
}

TEST(WebImage, RefusesDecompressionBombsFromTheHeader)
{
    ScratchDir dir;
    // A PNG header declaring 30000 x 30000 pixels, with no pixel data to speak of.
    VImage tiny = flat_image(1, 1, {0, 0, 0});
    save(tiny, dir / "tiny.png");
    std::vector<std::uint8_t> png = fixtures::read_bytes(dir / "tiny.png");
    // IHDR width and height sit at bytes 16..23, with the chunk's CRC put right after them, so
    // that only the size can be refused.
    for (int i = 0; i < 2; ++i) {
        const std::uint32_t v = 30000;
        png[16 + 4 * i] = static_cast<std::uint8_t>(v >> 24);
        png[17 + 4 * i] = static_cast<std::uint8_t>(v >> 16);
        png[18 + 4 * i] = static_cast<std::uint8_t>(v >> 8);
        png[19 + 4 * i] = static_cast<std::uint8_t>(v);
    }
    const std::uint32_t crc = fixtures::crc32(&png[12], 17);
    for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    fixtures::write_bytes(dir / "bomb.png", png);
    const std::string message = failure_of(dir / "bomb.png", dir / "out.jpg", 100);
    EXPECT_EQ(message.rfind("Failed to resize: the image is 30000x30000 pixels, more than the limit of ", 0), 0u)
        << message;
    EXPECT_FALSE(fs::exists(dir / "out.jpg"));

    // The WebP loader sets up the whole canvas as it reads the header, so a WebP is refused from
    // its first chunk before the loader sees it. These files hold nothing past that chunk: had
    // the loader seen one, it would have failed on the missing image with words of its own.
    const auto webp_canvas = [](std::uint32_t width, std::uint32_t height) {
        std::vector<std::uint8_t> webp = {'R', 'I', 'F', 'F', 22, 0, 0, 0, 'W', 'E', 'B', 'P',
                                          'V', 'P', '8', 'X', 10, 0, 0, 0, 0, 0, 0, 0};
        for (const std::uint32_t size : {width - 1, height - 1})
            for (int i = 0; i < 3; ++i) webp.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
        return webp;
    };
    const std::pair<std::vector<std::uint8_t>, std::string> webp_cases[] = {
        {webp_canvas(20000, 20000), "Failed to resize: the image is 20000x20000 pixels, more than the limit of "},
        {webp_canvas(10000, 10000), "Failed to resize: the image is 10000x10000 pixels in a file of 30 bytes"},
    };
    for (const auto& [bytes, refusal] : webp_cases) {
        fixtures::write_bytes(dir / "canvas.webp", bytes);
        const std::string webp_message = failure_of(dir / "canvas.webp", dir / "out.jpg", 100);
        EXPECT_EQ(webp_message.rfind(refusal, 0), 0u) << webp_message;
    }
}

#ifdef __linux__
TEST(WebImage, ClosesTheInputOnEveryPath)
{
    ScratchDir dir;
    save(flat_image(300, 200, {1, 2, 3}), dir / "a.jpg");
    save(flat_image(300, 200, {1, 2, 3}), dir / "b.png");
    fixtures::write_bytes(dir / "c.jpg", {'x'});
    ASSERT_TRUE(resize_for_web(dir / "a.jpg", dir / "warm.jpg", 100));  // let libraries open what they keep
    const int before = open_descriptor_count();
    for (int round = 0; round < 3; ++round) {
        resize_for_web(dir / "a.jpg", dir / "a_web.jpg", 100);
        resize_for_web(dir / "b.png", dir / "b_web.jpg", 100);
        failure_of(dir / "c.jpg", dir / "c_web.jpg", 100);
        failure_of(dir / "a.jpg", dir / "a_web.jpg", 0);
        failure_of(dir / "a.jpg", dir / "missing" / "a_web.jpg", 100);
    }
    EXPECT_EQ(open_descriptor_count(), before);
}
#endif

}  // namespace

namespace {

TEST(WebImage, OutputDoesNotDependOnLibraryThreads)
{
    ScratchDir dir;
    std::mt19937 random(11);
    const VImage noise = make_image(700, 500, 3, [&](int x, int y, int) { return (x ^ y) + static_cast<int>(random() % 64); });
    VImage deep = (noise.cast(VIPS_FORMAT_USHORT) * 257).cast(VIPS_FORMAT_USHORT).copy(
        VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    save(deep, dir / "deep.png");
    save(noise, dir / "plain.jpg");
    std::vector<fs::path> inputs = {dir / "deep.png", dir / "plain.jpg"};
    if (!fixtures::photos_dir().empty())
        inputs.push_back(fixtures::photos_dir() / "heic/iphone-11promax_odd-size_2566x3313.heic");

    for (const fs::path& in : inputs) {
        SCOPED_TRACE(path_text(in.filename()));
        vips_concurrency_set(1);
        ASSERT_TRUE(resize_for_web(in, dir / "one.jpg", 300));
        vips_concurrency_set(4);
        ASSERT_TRUE(resize_for_web(in, dir / "four.jpg", 300));
        vips_concurrency_set(1);
        EXPECT_EQ(fixtures::read_bytes(dir / "one.jpg"), fixtures::read_bytes(dir / "four.jpg"));
    }
}

}  // namespace
