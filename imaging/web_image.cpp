#include "imaging/web_image.h"

#include "imaging/colour_profile.h"
#include "imaging/heif_transform.h"
#include "imaging/jpeg_decode.h"
#include "imaging/jpeg_encode.h"
#include "imaging/lanczos.h"
#include "imaging/orientation.h"
#include "imaging/output_file.h"
#include "imaging/path_text.h"
#include "imaging/startup.h"
#include "imaging/target_size.h"

#include <vips/vips8>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vips::VImage;
using vips::VRegion;
using vips::VSource;
namespace fs = std::filesystem;
using imaging::utf8;

constexpr int VIPS_STRIP_ROWS = 256;

// libvips error texts end in a newline and may stack several lines, often the same one twice;
// make them one line with each cause once.
std::string one_line(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (!line.empty() && std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
        begin = end + 1;
    }
    std::string out;
    for (const std::string& line : lines) out += (out.empty() ? "" : "; ") + line;
    return out.empty() ? "unknown error" : out;
}

std::vector<std::uint8_t> blob(const VImage& image, const char* name)
{
    if (image.get_typeof(name) == 0) return {};
    std::size_t size = 0;
    const void* data = image.get_blob(name, &size);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return {bytes, bytes + size};
}

// Collects the source rows of a photo into its reduced (or, at the same size, untouched) pixels.
struct PixelSink {
    int src_w, src_h, dst_w, dst_h, channels;
    std::unique_ptr<imaging::RowReducer> reducer;
    std::vector<std::uint8_t> pixels;  // used when the size does not change
    int rows = 0;

    PixelSink(int sw, int sh, int dw, int dh, int ch) : src_w(sw), src_h(sh), dst_w(dw), dst_h(dh), channels(ch)
    {
        if (dw == sw && dh == sh)
            pixels.resize(static_cast<std::size_t>(sw) * sh * ch);
        else
            reducer = std::make_unique<imaging::RowReducer>(sw, sh, dw, dh, ch);
    }
    // Where a decoder may put the next row, so that it lands in place without a copy.
    std::uint8_t* buffer()
    {
        if (rows >= src_h) throw std::runtime_error("more rows than the image has");
        return reducer ? reducer->row_buffer() : pixels.data() + static_cast<std::size_t>(rows) * src_w * channels;
    }
    void push(const std::uint8_t* row)
    {
        std::uint8_t* slot = buffer();
        ++rows;
        if (reducer)
            reducer->push_row(row);
        else if (row != slot)
            std::copy(row, row + static_cast<std::size_t>(src_w) * channels, slot);
    }
    std::vector<std::uint8_t> take()
    {
        if (rows != src_h) throw std::runtime_error("the image data ended early");
        return reducer ? reducer->take_output() : std::move(pixels);
    }
};

// Any image libvips decodes, as 8-bit RGB: alpha dropped (never blended), palettes expanded,
// grey and deep images brought to 8-bit RGB. CMYK cannot become RGB without a profile, so
// it goes through its embedded one (or a generic one) here; `colour_managed` then says so.
VImage to_rgb8(VImage image, bool& colour_managed)
{
    colour_managed = false;
    if (image.interpretation() == VIPS_INTERPRETATION_CMYK) {
        if (image.bands() > 4) image = image.extract_band(0, VImage::option()->set("n", 4));
        image = image.icc_transform("srgb", VImage::option()
                                                ->set("embedded", true)
                                                ->set("input_profile", "cmyk")
                                                ->set("intent", VIPS_INTENT_RELATIVE)
                                                ->set("depth", 8));
        colour_managed = true;
    } else {
        if (image.has_alpha()) image = image.extract_band(0, VImage::option()->set("n", image.bands() - 1));
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    if (image.bands() > 3) image = image.extract_band(0, VImage::option()->set("n", 3));
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    if (image.bands() != 3) throw std::runtime_error("cannot convert this image to RGB");
    return image;
}

void decode_with_vips(const VImage& image, PixelSink& sink)
{
    const VRegion region = VRegion::new_from_image(image);
    for (int top = 0; top < image.height(); top += VIPS_STRIP_ROWS) {
        const int rows = std::min(VIPS_STRIP_ROWS, image.height() - top);
        region.prepare(0, top, image.width(), rows);
        for (int y = top; y < top + rows; ++y) sink.push(region.addr(0, y));
    }
}

int orientation_of(const VImage& image, bool is_heif, VipsSource* source)
{
    try {
        if (is_heif) {
            // libheif has applied the file's own rotation and mirroring, and libvips hides the
            // EXIF tag of HEIF files; the tag is the only turn when those properties are absent.
            if (imaging::heif_primary_has_transform(source)) return 1;
            const std::vector<std::uint8_t> exif = blob(image, VIPS_META_EXIF_NAME);
            return imaging::exif_orientation(exif.data(), exif.size());
        }
        if (image.get_typeof(VIPS_META_ORIENTATION) == 0) return 1;
        const int value = image.get_int(VIPS_META_ORIENTATION);
        return value >= 1 && value <= 8 ? value : 1;
    } catch (...) {
        vips_error_clear();
        return 1;
    }
}

// The photo formats read, each through its own libvips loader. Letting libvips pick a loader
// would first show the file to every loader installed, untrusted ones included: blocking
// those stops them loading, not sniffing, and the slide-scanner one even reopens the file by
// name and queries it as a database. Only these loaders look at a photo.
struct PhotoFormat {
    enum Kind { Jpeg, Png, Heif, Webp, Tiff, Gif } kind;
    const char* loader;  // the libvips operation's name
    VImage (*load)(VSource, vips::VOption*);
};

constexpr PhotoFormat PHOTO_FORMATS[] = {
    {PhotoFormat::Jpeg, "jpegload_source", VImage::jpegload_source},
    {PhotoFormat::Png, "pngload_source", VImage::pngload_source},
    {PhotoFormat::Heif, "heifload_source", VImage::heifload_source},
    {PhotoFormat::Webp, "webpload_source", VImage::webpload_source},
    {PhotoFormat::Tiff, "tiffload_source", VImage::tiffload_source},
    {PhotoFormat::Gif, "gifload_source", VImage::gifload_source},
};

// The format whose loader recognises the content, or null. A loader that is not there (the
// HEIF one without libheif) recognises nothing.
const PhotoFormat* photo_format_of(VipsSource* source)
{
    for (const PhotoFormat& format : PHOTO_FORMATS) {
        const GType type = vips_type_find("VipsForeignLoad", format.loader);
        if (type == 0) continue;
        auto* load_class = static_cast<VipsForeignLoadClass*>(g_type_class_ref(type));
        // A recogniser may read rather than peek; each one starts from the beginning.
        const bool recognised = vips_source_rewind(source) == 0 && load_class->is_a_source &&
                                load_class->is_a_source(source);
        g_type_class_unref(load_class);
        if (vips_source_rewind(source) != 0) throw vips::VError();
        if (recognised) return &format;
    }
    return nullptr;
}

void check_pixel_count(long long width, long long height, VipsSource* source)
{
    if (width * height > MAX_INPUT_PIXELS)
        throw std::runtime_error("the image is " + std::to_string(width) + "x" + std::to_string(height) +
                                 " pixels, more than the limit of " + std::to_string(MAX_INPUT_PIXELS) + " pixels");
    if (width * height <= DENSITY_CHECK_PIXELS) return;
    const gint64 bytes = vips_source_length(source);
    if (bytes < 0) throw vips::VError();
    if (width * height > MAX_PIXELS_PER_FILE_BYTE * bytes)
        throw std::runtime_error("the image is " + std::to_string(width) + "x" + std::to_string(height) +
                                 " pixels in a file of " + std::to_string(bytes) + " bytes, more than " +
                                 std::to_string(MAX_PIXELS_PER_FILE_BYTE) +
                                 " pixels a byte: most of its pixels cannot be in the file");
}

// The canvas size a WebP file declares, read from its first chunk before libvips sees it: the
// WebP loader sets up a buffer for the whole canvas while reading the header, so the size
// checks must come first. Nothing when the header is not one of the three known kinds.
std::optional<std::pair<long long, long long>> webp_declared_size(VipsSource* source)
{
    const unsigned char* b = vips_source_sniff(source, 30);
    if (!b || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WEBP", 4) != 0) return std::nullopt;
    const auto le = [b](int at, int bytes) {
        long long v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + i];
        return v;
    };
    if (std::memcmp(b + 12, "VP8X", 4) == 0) return std::pair{le(24, 3) + 1, le(27, 3) + 1};
    if (std::memcmp(b + 12, "VP8L", 4) == 0 && b[20] == 0x2f) {
        const long long bits = le(21, 4);
        return std::pair{(bits & 0x3fff) + 1, (bits >> 14 & 0x3fff) + 1};
    }
    if (std::memcmp(b + 12, "VP8 ", 4) == 0 && b[23] == 0x9d && b[24] == 0x01 && b[25] == 0x2a)
        return std::pair{le(26, 2) & 0x3fff, le(28, 2) & 0x3fff};
    return std::nullopt;
}

void convert(const fs::path& input_path, const fs::path& output_path, int max_dimension, int quality)
{
    enable_heif();

    const VSource source = VSource::new_from_file(utf8(input_path).c_str());
    const PhotoFormat* format = photo_format_of(source.get_source());
    if (!format)
        throw std::runtime_error("\"" + utf8(input_path.filename()) +
                                 "\" is not a photo format this program reads (JPEG, PNG, HEIF, WebP, TIFF or GIF)");
    const bool is_heif = format->kind == PhotoFormat::Heif;
    const bool is_jpeg = format->kind == PhotoFormat::Jpeg;

    auto options = [] {
        return VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
    };
    if (format->kind == PhotoFormat::Webp)
        if (const auto size = webp_declared_size(source.get_source()))
            check_pixel_count(size->first, size->second, source.get_source());
    // Other loaders start at the first page or frame; a HEIF file names its primary image.
    VImage image = format->load(source, options());
    if (is_heif && image.get_typeof("heif-primary") != 0 && image.get_int("heif-primary") != 0)
        image = format->load(source, options()->set("page", image.get_int("heif-primary")));
    check_pixel_count(image.width(), image.height(), source.get_source());

    const int orientation = orientation_of(image, is_heif, source.get_source());
    const bool swap = imaging::swaps_axes(orientation);
    const int width = image.width(), height = image.height();
    const auto [new_w, new_h] = imaging::web_size(swap ? height : width, swap ? width : height, max_dimension);
    const int stored_w = swap ? new_h : new_w, stored_h = swap ? new_w : new_h;
    const std::vector<std::uint8_t> icc = blob(image, VIPS_META_ICC_NAME);

    std::optional<PixelSink> sink;
    bool colour_managed = false;
    if (is_jpeg && image.format() == VIPS_FORMAT_UCHAR && (image.bands() == 1 || image.bands() == 3) &&
        image.interpretation() != VIPS_INTERPRETATION_CMYK) {
        image = VImage();  // the decoder below reads the source itself
        imaging::decode_jpeg(
            source.get_source(),
            [&](const imaging::JpegShape& shape) {
                if (shape.width != width || shape.height != height)
                    throw std::runtime_error("inconsistent JPEG header");
                sink.emplace(width, height, stored_w, stored_h, shape.channels);
            },
            [&] { return sink->buffer(); }, [&](const std::uint8_t* row) { sink->push(row); });
    } else {
        image = to_rgb8(image, colour_managed);
        sink.emplace(width, height, stored_w, stored_h, 3);
        decode_with_vips(image, *sink);
        image = VImage();
    }

    std::vector<std::uint8_t> pixels = sink->take();
    if (sink->channels == 1) {
        std::vector<std::uint8_t> rgb(pixels.size() * 3);
        for (std::size_t i = 0; i < pixels.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = pixels[i];
        pixels = std::move(rgb);
    }
    sink.reset();

    int out_w = stored_w, out_h = stored_h;
    pixels = imaging::make_upright(pixels, out_w, out_h, 3, orientation);
    // Converted on the reduced pixels, where it is cheap; sRGB-tagged photos need nothing.
    if (!icc.empty() && !colour_managed && !imaging::is_srgb_equivalent(icc))
        imaging::convert_to_srgb(pixels, out_w, out_h, icc);

    imaging::write_file_replacing(output_path, [&](std::ostream& out) {
        imaging::encode_jpeg(out, pixels.data(), out_w, out_h, quality);
    });
}

}  // namespace

bool resize_for_web(const fs::path& input_path, const fs::path& output_path, int max_dimension, int quality)
{
    try {
        convert(input_path, output_path, max_dimension, quality);
        return true;
    } catch (const vips::VError& e) {
        const std::string cause = one_line(e.what());
        vips_error_clear();
        throw std::runtime_error("Failed to resize: " + cause);
    } catch (const std::exception& e) {
        vips_error_clear();
        throw std::runtime_error("Failed to resize: " + one_line(e.what()));
    } catch (...) {
        vips_error_clear();
        throw std::runtime_error("Failed to resize: unknown error");
    }
}
