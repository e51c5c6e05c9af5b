// The program's own HEIC decoding on the real phone and camera files: which of them it takes,
// how close its pixels come to libheif's, and that each comes out upright as libheif's would.
#include "imaging/heif/heic_layout.h"
#include "imaging/heif/heif_boxes.h"
#include "imaging/input/decode.h"
#include "imaging/input/orientation.h"
#include "imaging/input/photo_gate.h"
#include "imaging/jpeg/jpeg_encode.h"
#include "imaging/resample/pixel_sink.h"
#include "imaging/web_image.h"

#include "fixtures.h"
#include "heic_compare.h"

#include <gtest/gtest.h>
#include <libde265/de265.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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
    {"heic/sony-a7siii_10bit-422_nclx.hif", Path::Own, "2x2 grid, 10-bit 4:2:2, nclx", 300, 200},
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
    VImage image = fixtures::libheif_rgb8(photo.image);
    if (photo.image.get_typeof(VIPS_META_ICC_NAME) != 0)
        image = image.icc_transform("srgb", VImage::option()->set("embedded", true)->set("depth", 8)).cast(VIPS_FORMAT_UCHAR);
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

namespace {

// The Sony camera's 10-bit 4:2:2 HEIF on the program's own path against a double-precision
// reference: its planes as libde265 (libheif's decoder) decodes them, apart from the decoder
// under test, made RGB by H.273 for what its nclx says (BT.601, full range), chroma by nearest
// neighbour, rounded. The conversion must give exactly its levels on every sample of the full
// picture: one level off anywhere tips JPEG coefficients, and the web copy then differs by up
// to 4 at a few edges. The web copy (1200 pixels, the default quality) is then set against the
// reference reduced by the same reducer and written by the same JPEG encoder, within 2 levels
// after the JPEG round trip (from the same pixels it is the same file). A wrong matrix, range,
// depth or chroma line is off by many levels across the photo.
TEST(RealHeicReference, SonyTenBitMatchesTheExactConversion)
{
    REQUIRE_PHOTOS();
    const fs::path file = fixtures::photos_dir() / "heic/sony-a7siii_10bit-422_nclx.hif";
    const std::optional<imaging::HeicLayout> layout = layout_of(file);
    ASSERT_TRUE(layout.has_value());
    ASSERT_EQ(layout->bit_depth, 10);
    ASSERT_EQ(layout->chroma_format, 2);

    // Each tile through libde265 (libheif's decoder; libheif itself makes a grid RGB): its
    // parameter sets from the configuration record, then its NAL units, each after its length.
    VipsSource* source = vips_source_new_from_file(file.c_str());
    std::unique_ptr<VipsSource, void (*)(gpointer)> source_owner(source, g_object_unref);
    const std::optional<imaging::heif::HeifFile> boxes = imaging::heif::read_heif_file(source);
    ASSERT_TRUE(boxes.has_value());
    const imaging::heif::HeifMeta& meta = boxes->meta;
    const std::vector<std::uint32_t> tiles = meta.item(meta.primary)->dimg;
    ASSERT_EQ(tiles.size(), static_cast<std::size_t>(layout->rows * layout->columns));
    const int width = layout->width, height = layout->height;  // the grid's, as it crops its tiles
    const int chroma_width = (width + 1) / 2;
    std::vector<std::uint16_t> planes[3];  // Y, Cb, Cr of the whole picture, Cb and Cr half as wide
    for (int k = 0; k < 3; ++k) planes[k].resize(static_cast<std::size_t>(k == 0 ? width : chroma_width) * height);
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        const imaging::heif::Item& tile = *meta.item(tiles[t]);
        std::vector<std::uint8_t> record, data;
        for (const imaging::heif::ItemProperty& p : tile.properties)
            if (meta.properties[p.index].type == "hvcC")
                record.assign(meta.properties[p.index].body.data,
                              meta.properties[p.index].body.data + meta.properties[p.index].body.size);
        for (const imaging::heif::Extent& e : tile.extents) data.resize(data.size() + e.length);
        ASSERT_TRUE(imaging::heif::read_extents(source, nullptr, false, tile.extents, data.data()));
        de265_decoder_context* decoder = de265_new_decoder();
        std::unique_ptr<de265_decoder_context, de265_error (*)(de265_decoder_context*)> decoder_owner(decoder,
                                                                                                  de265_free_decoder);
        for (std::size_t at = 23, arrays = 0; arrays < record[22]; ++arrays) {
            const int count = record[at + 1] << 8 | record[at + 2];
            at += 3;
            for (int n = 0; n < count; ++n) {
                const int length = record[at] << 8 | record[at + 1];
                de265_push_NAL(decoder, &record[at + 2], length, 0, nullptr);
                at += 2 + static_cast<std::size_t>(length);
            }
        }
        for (std::size_t at = 0; at + 4 <= data.size();) {
            const std::size_t length = std::size_t{data[at]} << 24 | data[at + 1] << 16 | data[at + 2] << 8 | data[at + 3];
            de265_push_NAL(decoder, &data[at + 4], static_cast<int>(length), 0, nullptr);
            at += 4 + length;
        }
        de265_flush_data(decoder);
        const de265_image* picture = nullptr;
        for (int more = 1; more && !picture;) {
            const de265_error status = de265_decode(decoder, &more);
            picture = de265_get_next_picture(decoder);
            if (status != DE265_OK && status != DE265_ERROR_IMAGE_BUFFER_FULL) break;
        }
        ASSERT_NE(picture, nullptr);
        ASSERT_EQ(de265_get_chroma_format(picture), de265_chroma_422);
        ASSERT_EQ(de265_get_bits_per_pixel(picture, 0), 10);
        const int left = static_cast<int>(t) % layout->columns * layout->tile_width;
        const int top = static_cast<int>(t) / layout->columns * layout->tile_height;
        for (int k = 0; k < 3; ++k) {
            int stride = 0;
            const std::uint8_t* plane = de265_get_image_plane(picture, k, &stride);
            const int across = k == 0 ? 1 : 2, plane_width = k == 0 ? width : chroma_width;
            for (int y = top; y < std::min(height, top + layout->tile_height); ++y)
                for (int x = left / across; x < std::min(plane_width, (left + layout->tile_width) / across); ++x)
                    std::memcpy(&planes[k][static_cast<std::size_t>(y) * plane_width + x],
                                plane + static_cast<std::ptrdiff_t>(y - top) * stride + 2 * (x - left / across), 2);
        }
    }

    // Rounded to the nearest level, a half up. Many samples make exactly a half in this format,
    // which double precision misses by a few 1e-14 either way.
    const auto level = [](double v) {
        const double whole = std::floor(v);
        return static_cast<std::uint8_t>(v - whole >= 0.5 - 1e-9 ? whole + 1 : whole);
    };
    // BT.601 full range at 10 bits: Y' = Y / 1023, Cb = (U - 512) / 1023.
    const double kr = 0.299, kb = 0.114, kg = 1 - kr - kb;
    imaging::RgbImage exact{std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3), width, height};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto sample = [&](int k, int at) {
                return static_cast<double>(planes[k][static_cast<std::size_t>(y) * (k == 0 ? width : chroma_width) + at]);
            };
            const double l = sample(0, x) / 1023, cb = (sample(1, x / 2) - 512) / 1023, cr = (sample(2, x / 2) - 512) / 1023;
            const double r = l + 2 * (1 - kr) * cr, b = l + 2 * (1 - kb) * cb, g = (l - kr * r - kb * b) / kg;
            std::uint8_t* out = &exact.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            for (double c : {r, g, b}) *out++ = level(255 * std::clamp(c, 0.0, 1.0));
        }

    // The conversion alone, before the reduction and the JPEG coding: within rounding.
    const std::optional<imaging::RgbImage> decoded = fixtures::own_decode(file);
    ASSERT_TRUE(decoded.has_value());
    std::size_t off = 0;
    for (std::size_t i = 0; i < exact.pixels.size(); ++i) off += decoded->pixels[i] != exact.pixels[i];
    EXPECT_EQ(off, 0u) << "samples off the exact conversion";

    // The web copy against the reference reduced by the same reducer and coded by the same
    // encoder at the same size and quality.
    fixtures::ScratchDir dir;
    const WebOutput web;
    // With the threads a batch of one photo gives it: the tiles decoded side by side, and their
    // lines converted on several threads.
    ASSERT_TRUE(resize_for_web(file, dir / "own.jpg", 1200, web, Sharing{{}, 4}));
    const VImage own = fixtures::load(dir / "own.jpg");
    imaging::PixelSink sink(width, height, own.width(), own.height(), 3);
    for (int y = 0; y < height; ++y) sink.push(&exact.pixels[static_cast<std::size_t>(y) * width * 3]);
    const imaging::RgbImage reduced = sink.take();
    {
        std::ofstream out(dir / "exact.jpg", std::ios::binary);
        imaging::encode_jpeg(out, reduced.pixels.data(), reduced.width, reduced.height, web.quality, web.dpi);
    }
    const VImage want = fixtures::load(dir / "exact.jpg");
    const VImage difference = (own.cast(VIPS_FORMAT_INT) - want.cast(VIPS_FORMAT_INT)).abs();
    RecordProperty("largest_difference", static_cast<int>(difference.max()));
    EXPECT_LE(difference.max(), 2.0);
}

}  // namespace
