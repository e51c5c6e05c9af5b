/*
 * Makes HEIF pictures whose correct colours are known in advance. Linear light becomes a
 * transfer-coded signal, then integer R'G'B' codes, then Y'CbCr codes, which libheif compresses
 * with HEVC. The coded bytes and their decoder configuration are then lifted out of libheif's file
 * and put into a newly built one, whose colour properties come from HdrCoding alone. The
 * flat-patch fixture also turns its rounded codes back into a signal, so a test compares against
 * what the file really holds. The patch fixtures, the caller's own samples and the gradient
 * picture all go through the same encode_planes.
 */
#include "hdr_fixtures.h"

#include "imaging/heif/heif_boxes.h"

#include "fixtures.h"
#include "heif_builder.h"

#include <libheif/heif.h>
#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>

namespace fixtures {
namespace {

namespace hb = heif_builder;
using hdr_reference::Rgb;

// Appends the low `bytes` bytes of v, highest first, as ISO boxes store integers: 1000 in two
// bytes gives 0x03, 0xE8. Bits above that width are dropped without notice, so the caller picks a
// width that holds the value.
void put(hb::Bytes& b, std::uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

hb::Property colr_nclx(const HdrCoding& coding)
{
    hb::Bytes b{'n', 'c', 'l', 'x'};
    put(b, static_cast<std::uint64_t>(coding.primaries), 2);
    put(b, static_cast<std::uint64_t>(coding.transfer), 2);
    put(b, static_cast<std::uint64_t>(coding.matrix), 2);
    // The range flag is the top bit of this last byte; the seven bits under it are reserved and
    // stay zero.
    put(b, coding.full_range ? 0x80 : 0, 1);
    return {"colr", b};
}

// Mastering display: BT.2020's primaries (G, B, R, in 0.00002 units), D65, peak and 0.005 cd/m²
// black (in 0.0001 cd/m²).
hb::Property mdcv(double peak)
{
    hb::Bytes b;
    // lround, not a cast, because the quotient may land just under a whole number: 0.170 must
    // become 8500, and 0.3127 must become 15635. The white point comes after the three primaries.
    for (double v : {0.170, 0.797, 0.131, 0.046, 0.708, 0.292, 0.3127, 0.3290})
        put(b, static_cast<std::uint64_t>(std::lround(v / 0.00002)), 2);
    // A peak of 1000 cd/m² is stored as 10000000, which is why this field takes four bytes where
    // the chromaticities take two.
    put(b, static_cast<std::uint64_t>(std::lround(peak * 10000)), 4);
    put(b, 50, 4);
    return {"mdcv", b};
}

hb::Property clli(double peak)
{
    hb::Bytes b;
    put(b, static_cast<std::uint64_t>(std::lround(peak)), 2);
    // The second value is the frame-average light level, set to a quarter of the peak: 1500 gives
    // 375. Both are whole cd/m² in 16 bits, so a peak has to stay at or below 65535.
    put(b, static_cast<std::uint64_t>(std::lround(peak / 4)), 2);
    return {"clli", b};
}

// The Y'CbCr planes of R'G'B' codes (interleaved, `bits` deep), as H.273 defines the matrix and
// range, rounded to `bits`; chroma taken from the top-left pixel of each subsampled block
// (the pictures are flat patches, even-sized and even-placed). Matrix 0 stores G, B, R as
// they are.
struct Planes {
    std::vector<std::uint16_t> y, cb, cr;
    int chroma_width = 0, chroma_height = 0;
};

// The weights of red and blue in luma. Green's is the remainder, 1 - kr - kb, so the three add up
// to 1 and a grey has no chroma.
struct Coefficients {
    double kr, kb;
};

// Matrices 5 and 6 share one set of weights. Matrix 0 has none and would throw here, so both
// conversions deal with it before they call this.
Coefficients coefficients(int matrix)
{
    switch (matrix) {
    case 1: return {0.2126, 0.0722};
    case 5:
    case 6: return {0.299, 0.114};
    case 9: return {0.2627, 0.0593};
    default: throw std::invalid_argument("fixture: matrix not covered");
    }
}

std::array<std::uint16_t, 3> to_ycbcr(const std::array<std::uint16_t, 3>& rgb, const HdrCoding& coding)
{
    // Green goes into the luma plane, blue into Cb and red into Cr, unscaled; full_range plays no
    // part in this case.
    if (coding.matrix == 0) return {rgb[1], rgb[2], rgb[0]};
    const double top = (1 << coding.bits) - 1;
    const double r = rgb[0] / top, g = rgb[1] / top, b = rgb[2] / top;
    const auto [kr, kb] = coefficients(coding.matrix);
    const double y = kr * r + (1 - kr - kb) * g + kb * b;
    // The divisors bring both differences into -0.5..0.5: pure blue has y = kb, so cb = (1 - kb) /
    // (2 * (1 - kb)) = 0.5.
    const double cb = (b - y) / (2 * (1 - kb)), cr = (r - y) / (2 * (1 - kr));
    // The limited-range constants are defined for 8 bits and scaled up, by 4 at 10 bits and 16 at
    // 12. The shift needs a depth of at least 8.
    const double scale = 1 << (coding.bits - 8);
    // The clamp matters in full range: pure blue at 10 bits gives 1023 * 0.5 + 512 = 1023.5, which
    // would round to 1024 and need an eleventh bit.
    const auto round = [&](double v) { return static_cast<std::uint16_t>(std::lround(std::clamp(v, 0.0, top))); };
    if (coding.full_range) return {round(top * y), round(top * cb + (1 << (coding.bits - 1))), round(top * cr + (1 << (coding.bits - 1)))};
    // At 10 bits black is 16 * 4 = 64, white is (219 + 16) * 4 = 940, and neutral chroma is 128 *
    // 4 = 512.
    return {round((219 * y + 16) * scale), round((224 * cb + 128) * scale), round((224 * cr + 128) * scale)};
}

// The R'G'B' signal a decoder recovers from those Y'CbCr codes, in double precision and
// clamped to 0..1: what the reference starts from, so that the coding's rounding is not
// counted against the conversion.
Rgb from_ycbcr(const std::array<std::uint16_t, 3>& c, const HdrCoding& coding)
{
    const double top = (1 << coding.bits) - 1;
    // Undoes the G, B, R order of to_ycbcr: red is in the third plane, green in the first, blue in
    // the second.
    if (coding.matrix == 0) return {c[2] / top, c[0] / top, c[1] / top};
    const double scale = 1 << (coding.bits - 8);
    double y, cb, cr;
    if (coding.full_range) {
        y = c[0] / top;
        cb = (c[1] - (1 << (coding.bits - 1))) / top;
        cr = (c[2] - (1 << (coding.bits - 1))) / top;
    } else {
        // The exact inverse of the limited-range scaling, without rounding: 940 at 10 bits gives
        // (235 - 16) / 219 = 1. Any change to the scaling in to_ycbcr has to be mirrored here, or
        // the expected colours drift from the coded ones.
        y = (c[0] / scale - 16) / 219;
        cb = (c[1] / scale - 128) / 224;
        cr = (c[2] / scale - 128) / 224;
    }
    const auto [kr, kb] = coefficients(coding.matrix);
    const double r = y + 2 * (1 - kr) * cr, b = y + 2 * (1 - kb) * cb;
    // Green has no difference plane of its own, so it is solved from the luma equation once red
    // and blue are known.
    const double g = (y - kr * r - kb * b) / (1 - kr - kb);
    return {std::clamp(r, 0.0, 1.0), std::clamp(g, 0.0, 1.0), std::clamp(b, 0.0, 1.0)};
}

}  // namespace

// Forwards to the file-local conversion, so a caller's codes agree exactly with the fixtures' own.
// Throws std::invalid_argument for a matrix other than 0, 1, 5, 6 or 9.
std::array<std::uint16_t, 3> ycbcr_codes(const std::array<std::uint16_t, 3>& rgb, const HdrCoding& coding)
{
    return to_ycbcr(rgb, coding);
}

namespace {

// Turns libheif's returned error into an exception, with `what` naming the step that failed.
// encode_planes hands each libheif object to an owner right after it is obtained, so a throw from
// a later step still releases it.
void check(heif_error e, const char* what)
{
    if (e.code != heif_error_Ok) throw std::runtime_error(std::string("libheif: ") + what + ": " + e.message);
}

// Codes Y'CbCr planes with libheif's HEVC encoder (x265), losslessly unless told otherwise, so
// that the decoder gets the planes exactly, and puts the picture into a file of our own making with the colour properties
// on the primary item. (heif-enc would not do: it converts its RGB input by BT.601, full range,
// whatever matrix and range it is told.)
hb::File encode_planes(const std::vector<std::array<std::uint16_t, 3>>& ycbcr, const HdrCoding& coding, int width,
                       int height)
{
    const bool grey = coding.chroma == "400";
    const heif_chroma chroma = grey ? heif_chroma_monochrome
                               : coding.chroma == "420" ? heif_chroma_420
                               : coding.chroma == "422" ? heif_chroma_422
                                                      : heif_chroma_444;
    // Horizontal and vertical subsampling steps: 2 and 2 for 420, 2 and 1 for 422, 1 and 1 for
    // 444. Grey writes only the luma plane, which ignores them.
    const int sx = coding.chroma == "444" ? 1 : 2, sy = coding.chroma == "420" ? 2 : 1;
    heif_image* image = nullptr;
    check(heif_image_create(width, height, grey ? heif_colorspace_monochrome : heif_colorspace_YCbCr, chroma, &image),
          "image");
    std::unique_ptr<heif_image, void (*)(const heif_image*)> image_owner(image, heif_image_release);
    const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    // libheif keeps samples deeper than 8 bits in two bytes each, in the machine's byte order, so
    // a 16-bit value can be copied in as it is.
    const int sample_bytes = coding.bits > 8 ? 2 : 1;
    for (int k = 0; k < (grey ? 1 : 3); ++k) {
        // Chroma sizes round up, so an odd edge keeps its sample: a width of 5 at step 2 gives 3
        // chroma columns, read from pixels 0, 2 and 4.
        const int w = k == 0 ? width : (width + sx - 1) / sx, h = k == 0 ? height : (height + sy - 1) / sy;
        check(heif_image_add_plane(image, channels[k], w, h, coding.bits), "plane");
        int stride = 0;
        std::uint8_t* plane = heif_image_get_plane(image, channels[k], &stride);
        const int fx = k == 0 ? 1 : sx, fy = k == 0 ? 1 : sy;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // The plane position times the step is the block's top-left pixel in the full-size
                // list. The other pixels' chroma is not averaged in, so a block must not straddle
                // two patches if its colour is to be that of both.
                const std::uint16_t v = ycbcr[static_cast<std::size_t>(y * fy) * width + x * fx][k];
                // Rows are found by the stride libheif reports, which may be longer than the
                // samples of a row.
                std::uint8_t* at = plane + static_cast<std::ptrdiff_t>(y) * stride + sample_bytes * x;
                if (sample_bytes == 2)
                    std::memcpy(at, &v, 2);
                else
                    *at = static_cast<std::uint8_t>(v);
            }
    }
    heif_context* context = heif_context_alloc();
    std::unique_ptr<heif_context, void (*)(heif_context*)> context_owner(context, heif_context_free);
    heif_encoder* encoder = nullptr;
    check(heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder), "encoder");
    std::unique_ptr<heif_encoder, void (*)(heif_encoder*)> encoder_owner(encoder, heif_encoder_release);
    if (coding.lossless)
        check(heif_encoder_set_lossless(encoder, 1), "lossless");
    else
        check(heif_encoder_set_lossy_quality(encoder, 90), "quality");
    // Tells the encoder to keep the planes' own chroma format; left at its default it could
    // subsample them again, and the decoder would not get the planes made here.
    if (!grey) check(heif_encoder_set_parameter_string(encoder, "chroma", coding.chroma.c_str()), "chroma");
    // The "x265:" prefix makes libheif hand the option on to x265 itself.
    if (coding.slices > 1)
        check(heif_encoder_set_parameter_string(encoder, "x265:slices", std::to_string(coding.slices).c_str()), "slices");
    heif_encoding_options* options = heif_encoding_options_alloc();
    std::unique_ptr<heif_encoding_options, void (*)(heif_encoding_options*)> options_owner(options, heif_encoding_options_free);
    check(heif_context_encode_image(context, image, encoder, options, nullptr), "encode");
    hb::Bytes heic;
    // The lambda captures nothing, so that it can serve as a C callback; the output buffer reaches
    // it through userdata. It appends, so the result is right even if the data comes in several
    // pieces.
    heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* userdata) {
                           auto* bytes = static_cast<hb::Bytes*>(userdata);
                           bytes->insert(bytes->end(), static_cast<const std::uint8_t*>(data),
                                         static_cast<const std::uint8_t*>(data) + size);
                           return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
                       }};
    check(heif_context_write(context, &writer, &heic), "write");

    // The source reads heic in place without copying it, so the buffer must outlive the source. It
    // is also needed further down, where the extents are offsets into it.
    VipsSource* source = vips_source_new_from_memory(heic.data(), heic.size());
    std::optional<imaging::heif::HeifFile> file = imaging::heif::read_heif_file(source);
    g_object_unref(source);
    if (!file) throw std::runtime_error("libheif wrote a HEIF that cannot be read back");
    const imaging::heif::Item* item = file->meta.item(file->meta.primary);
    // The extents are used below as offsets from the start of the file, which does not hold for an
    // item stored in idat, so such an item is refused.
    if (!item || item->type != "hvc1" || item->in_idat) throw std::runtime_error("libheif coded no plain hvc1 item");
    hb::Item out_item;
    out_item.id = 1;
    out_item.type = "hvc1";
    // Only the decoder configuration is carried over. libheif's other properties are left behind,
    // so that any colour description it wrote cannot compete with the one added below.
    for (const imaging::heif::ItemProperty& p : item->properties) {
        const imaging::heif::Box& property = file->meta.properties[p.index];
        if (property.type == "hvcC")
            out_item.properties.push_back(hb::hvcc({property.body.data, property.body.data + property.body.size}));
    }
    if (out_item.properties.empty()) throw std::runtime_error("libheif wrote no hvcC");
    out_item.properties.push_back(hb::ispe(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)));
    out_item.properties.push_back(colr_nclx(coding));
    // Zero means unset for both peaks, and the box is then left out altogether, not written with a
    // zero.
    if (coding.mastering_peak > 0) out_item.properties.push_back(mdcv(coding.mastering_peak));
    if (coding.content_peak > 0) out_item.properties.push_back(clli(coding.content_peak));
    // An item's data may be split over several extents; joined in their listed order they give the
    // whole coded picture.
    for (const imaging::heif::Extent& e : item->extents)
        out_item.data.insert(out_item.data.end(), heic.begin() + static_cast<std::ptrdiff_t>(e.offset),
                             heic.begin() + static_cast<std::ptrdiff_t>(e.offset + e.length));
    hb::File built;
    built.primary = 1;
    built.items = {out_item};
    return built;
}

// Builds the file's bytes from the overload above and writes them to `out`; exceptions from the
// coding pass through before anything is written.
void encode_planes(const std::vector<std::array<std::uint16_t, 3>>& ycbcr, const fs::path& out, const HdrCoding& coding,
                   int width, int height)
{
    write_bytes(out, hb::build(encode_planes(ycbcr, coding, width, height)));
}

// Signals outside 0..1 are clamped to the end codes, so light beyond what a transfer holds ends at
// the top code. Halves round up: 0.5 at 10 bits is 511.5 and becomes 512.
std::uint16_t to_code(double signal, int bits)
{
    const double top = (1 << bits) - 1;
    return static_cast<std::uint16_t>(std::lround(std::clamp(signal, 0.0, 1.0) * top));
}

}  // namespace

// Gives 40 patches, five full rows of 8: 9 greys and 18 chart colours converted from sRGB's
// primaries, then 5 saturated colours, 5 grey highlights and 3 coloured ones stated directly in
// the photo's primaries. Tests report patches by index, so a new one is best added at the end.
std::vector<Rgb> hdr_test_patches(int primaries)
{
    std::vector<Rgb> srgb_light;
    for (double v : {0.0, 0.001, 0.01, 0.05, 0.18, 0.4, 0.7, 0.9, 1.0}) srgb_light.push_back({v, v, v});
    // A colour checker's patches, roughly, as linear sRGB.
    const std::vector<Rgb> chart{{0.17, 0.08, 0.05}, {0.55, 0.30, 0.22}, {0.11, 0.19, 0.34}, {0.10, 0.15, 0.05},
                                 {0.24, 0.22, 0.44}, {0.13, 0.52, 0.40}, {0.68, 0.20, 0.02}, {0.06, 0.10, 0.39},
                                 {0.53, 0.08, 0.12}, {0.10, 0.04, 0.14}, {0.35, 0.50, 0.04}, {0.75, 0.37, 0.01},
                                 {0.01, 0.04, 0.28}, {0.06, 0.29, 0.06}, {0.44, 0.03, 0.04}, {0.84, 0.58, 0.00},
                                 {0.50, 0.08, 0.30}, {0.00, 0.22, 0.38}};
    srgb_light.insert(srgb_light.end(), chart.begin(), chart.end());
    std::vector<Rgb> light;
    for (const Rgb& c : srgb_light) light.push_back(hdr_reference::from_srgb_primaries(c, primaries));
    // The photo's own saturated primaries (beyond sRGB for wide ones), then highlights above
    // SDR white, grey and coloured.
    for (Rgb c : std::vector<Rgb>{{0.6, 0, 0}, {0, 0.6, 0}, {0, 0, 0.6}, {0.5, 0.5, 0}, {0, 0.3, 0.5}}) light.push_back(c);
    // With SDR white at 203 cd/m², 4.9 is about 995 cd/m², just under a 1000 cd/m² peak, while 40
    // is 8120 cd/m², still within PQ's 10000.
    for (double v : {1.5, 3.0, 4.9, 10.0, 40.0}) light.push_back({v, v, v});
    for (Rgb c : std::vector<Rgb>{{3.0, 1.5, 0.5}, {0.5, 2.5, 4.0}, {8.0, 0.2, 0.2}}) light.push_back(c);
    return light;
}

std::vector<Rgb> hue_chart()
{
    // HSV at value 0.8 on sRGB's signal, made linear.
    const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    std::vector<Rgb> chart;
    for (double saturation : {0.25, 0.5, 0.75, 1.0})
        for (int hue = 0; hue < 12; ++hue) {
            // Hues are 30 degrees apart, so h runs from 0 to 5.5 and its whole part picks one of
            // the six sextants. Hue 1 at full saturation has f = 0.5, p = 0 and t = 0.4, giving
            // the signal {0.8, 0.4, 0}, an orange.
            const double h = hue / 2.0, f = h - std::floor(h), v = 0.8;
            const double p = v * (1 - saturation), q = v * (1 - saturation * f), t = v * (1 - saturation * (1 - f));
            const Rgb sextants[6] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
            const Rgb c = sextants[static_cast<int>(h)];
            chart.push_back({linear(c[0]), linear(c[1]), linear(c[2])});
        }
    // These greys are already linear light and skip the curve applied to the hues.
    for (double v : {0.0, 0.02, 0.1, 0.25, 0.5, 0.75, 1.0}) chart.push_back({v, v, v});
    return chart;
}

bool have_hevc_encoder() { return heif_have_encoder_for_format(heif_compression_HEVC) != 0; }

HdrFixture make_hdr_fixture(const fs::path& folder, const std::string& name, const HdrCoding& coding, int patch)
{
    return make_hdr_fixture(folder, name, coding, hdr_test_patches(coding.primaries), patch);
}

HdrFixture make_hdr_fixture(const fs::path& folder, const std::string& name, const HdrCoding& coding,
                            const std::vector<Rgb>& light, int patch)
{
    const hdr_reference::Colour colour{coding.primaries, coding.transfer, 1000};
    constexpr int columns = 8;
    // Rounds up to whole rows: the 55 colours of hue_chart take 7 rows, leaving one cell over.
    const int rows = (static_cast<int>(light.size()) + columns - 1) / columns;
    HdrFixture fixture;
    fixture.width = columns * patch;
    fixture.height = rows * patch;
    std::vector<std::array<std::uint16_t, 3>> cells;
    for (const Rgb& l : light) {
        const Rgb s = hdr_reference::signal_from_light(l, colour);
        const std::array<std::uint16_t, 3> ycbcr =
            to_ycbcr({to_code(s[0], coding.bits), to_code(s[1], coding.bits), to_code(s[2], coding.bits)}, coding);
        const int i = static_cast<int>(cells.size());
        // The expected signal comes from the rounded codes, not from s, and belongs to the patch's
        // centre, away from the edges where JPEG blocks and resizing mix neighbours. Patch 9 at 32
        // pixels is in column 1, row 1, with its centre at (48, 48).
        fixture.patches.push_back({(i % columns) * patch + patch / 2, (i / columns) * patch + patch / 2, from_ycbcr(ycbcr, coding)});
        cells.push_back(ycbcr);
    }
    // Cells past the last patch are mid grey.
    const std::uint16_t grey = to_code(0.5, coding.bits);
    // The filler passes through the same conversion as the patches, since a grey's codes depend on
    // the matrix and range.
    const std::array<std::uint16_t, 3> filler = to_ycbcr({grey, grey, grey}, coding);
    std::vector<std::array<std::uint16_t, 3>> pixels(static_cast<std::size_t>(fixture.width) * fixture.height);
    for (int y = 0; y < fixture.height; ++y)
        for (int x = 0; x < fixture.width; ++x) {
            // Whole-number division maps a pixel to its cell: (40, 70) with 32-pixel patches is
            // row 2, column 1, so cell 17.
            const std::size_t i = static_cast<std::size_t>(y / patch * columns + x / patch);
            pixels[static_cast<std::size_t>(y) * fixture.width + x] = i < cells.size() ? cells[i] : filler;
        }
    fs::create_directories(folder);
    fixture.file = folder / (name + ".heic");
    encode_planes(pixels, fixture.file, coding, fixture.width, fixture.height);
    return fixture;
}

// `samples` must hold at least width times height triplets, as the planes are filled by pixel
// index.
void write_coded_samples(const fs::path& file, const std::vector<std::array<std::uint16_t, 3>>& samples, int width,
                         int height, const HdrCoding& coding)
{
    encode_planes(samples, file, coding, width, height);
}

heif_builder::File coded_samples(const std::vector<std::array<std::uint16_t, 3>>& samples, int width, int height,
                                 const HdrCoding& coding)
{
    return encode_planes(samples, coding, width, height);
}

fs::path make_hdr_picture(const fs::path& file, const HdrCoding& coding, int width, int height)
{
    const hdr_reference::Colour colour{coding.primaries, coding.transfer, 1000};
    const std::vector<Rgb> light = hdr_test_patches(coding.primaries);
    std::vector<std::array<std::uint16_t, 3>> pixels(static_cast<std::size_t>(width) * height);
    const int n = static_cast<int>(light.size());
    // The fixed seed makes repeated runs produce the same grain, so timings and copies can be
    // compared between runs.
    std::mt19937 random(12);
    for (int y = 0; y < height; ++y) {
        // Each row blends two neighbouring patches across its width, in bands down the height:
        // every region differs, none is flat.
        const Rgb a = light[static_cast<std::size_t>(y * n / height)];
        // The remainder wraps the last band round to the first patch, where the next index would
        // fall past the end of the list.
        const Rgb b = light[static_cast<std::size_t>((y * n / height + 1) % n)];
        for (int x = 0; x < width; ++x) {
            const double t = static_cast<double>(x) / width;
            Rgb l{};
            // Grain of a few percent, as a camera's sensor gives: the coder then spends on the
            // picture about what it spends on a photo.
            const double grain = 1 + 0.04 * (std::uniform_real_distribution<double>(-1, 1)(random));
            // One grain value scales all three channels, by 0.96 to 1.04, so it changes a pixel's
            // brightness and keeps its hue.
            for (int k = 0; k < 3; ++k) l[k] = (a[k] + t * (b[k] - a[k])) * grain;
            const Rgb s = hdr_reference::signal_from_light(l, colour);
            pixels[static_cast<std::size_t>(y) * width + x] =
                to_ycbcr({to_code(s[0], coding.bits), to_code(s[1], coding.bits), to_code(s[2], coding.bits)}, coding);
        }
    }
    fs::create_directories(file.parent_path());
    encode_planes(pixels, file, coding, width, height);
    return file;
}

}  // namespace fixtures
