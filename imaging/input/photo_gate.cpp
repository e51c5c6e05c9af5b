#include "imaging/input/photo_gate.h"

#include "imaging/colour/heif_colour.h"
#include "imaging/common/path_text.h"
#include "imaging/heif/heif_boxes.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace imaging {
namespace {

namespace fs = std::filesystem;
using vips::VImage;
using vips::VSource;

// The photo formats read, each through its own libvips loader. Letting libvips pick a loader
// would first show the file to every loader installed, untrusted ones included: blocking
// those stops them loading, not sniffing, and the slide-scanner one even reopens the file by
// name and queries it as a database. Only these loaders look at a photo.
struct PhotoFormat {
    PhotoKind kind;
    const char* loader;  // the libvips operation's name
    VImage (*load)(VSource, vips::VOption*);
};

constexpr PhotoFormat PHOTO_FORMATS[] = {
    {PhotoKind::Jpeg, "jpegload_source", VImage::jpegload_source},
    {PhotoKind::Png, "pngload_source", VImage::pngload_source},
    {PhotoKind::Heif, "heifload_source", VImage::heifload_source},
    {PhotoKind::Webp, "webpload_source", VImage::webpload_source},
    {PhotoKind::Tiff, "tiffload_source", VImage::tiffload_source},
    {PhotoKind::Gif, "gifload_source", VImage::gifload_source},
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

// The ICC profiles that may be the photo's, for colour/ to pick from: those of the primary image
// and, for a grid, of its first tile, each in the order associated.
std::vector<std::vector<std::span<const std::uint8_t>>> listed_profiles(const heif::HeifMeta& meta)
{
    std::vector<std::vector<std::span<const std::uint8_t>>> listed;
    const heif::Item* primary = meta.item(meta.primary);
    if (!primary) return listed;
    std::vector<const heif::Item*> items{primary};
    if (primary->type == "grid" && !primary->dimg.empty())
        if (const heif::Item* tile = meta.item(primary->dimg.front())) items.push_back(tile);
    for (const heif::Item* item : items) {
        std::vector<std::span<const std::uint8_t>>& profiles = listed.emplace_back();
        for (const heif::Reader& profile : heif::icc_profiles(meta, *item)) profiles.emplace_back(profile.data, profile.size);
    }
    return listed;
}

// Larger HEIF files are not rewritten in memory below; no photo comes near it.
constexpr std::uint64_t MAX_REWRITTEN_BYTES = 512u << 20;

// A HEIF file whose items list their size after a transform, as libvips takes it only with its
// sizes first: rewritten so in memory (heif::put_sizes_first), the same picture for libheif.
// Every other file as it is.
VSource with_sizes_first(const VSource& source, const heif::HeifFile& heif)
{
    VipsSource* from = source.get_source();
    if (!heif::size_after_transform(heif.meta) || heif.file_size > MAX_REWRITTEN_BYTES) return source;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(heif.file_size));
    const bool read = vips_source_rewind(from) == 0 && heif::read_exact(from, bytes.data(), bytes.size());
    if (vips_source_rewind(from) != 0) throw vips::VError();
    if (!read) throw std::runtime_error("cannot read the file");
    if (!heif::put_sizes_first(bytes)) return source;
    VipsBlob* blob = vips_blob_copy(bytes.data(), bytes.size());
    VipsSource* rewritten = vips_source_new_from_blob(blob);
    vips_area_unref(reinterpret_cast<VipsArea*>(blob));
    if (!rewritten) throw vips::VError();
    return VSource(rewritten);
}

}  // namespace

OpenedPhoto open_photo(const PhotoFile& file)
{
    // libvips duplicates the descriptor, so the source reads the one open file and never opens
    // the path by name (a source made from a name closes and reopens it to save descriptors).
    VSource source = VSource::new_from_descriptor(file.rewound());
    const PhotoFormat* format = photo_format_of(source.get_source());
    if (!format)
        throw std::runtime_error("\"" + utf8(file.path().filename()) +
                                 "\" is not a photo format this program reads (JPEG, PNG, HEIF, WebP, TIFF or GIF)");

    auto options = [] {
        return VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
    };
    if (format->kind == PhotoKind::Webp)
        if (const auto size = webp_declared_size(source.get_source()))
            check_pixel_count(size->first, size->second, source.get_source());
    // A property box cut short is damage the box reader names; libheif would refuse it with
    // words that mislead ("No 'meta' box"), or read past it.
    std::optional<heif::HeifFile> boxes;
    if (format->kind == PhotoKind::Heif) boxes = heif::read_heif_file(source.get_source());
    if (boxes) {
        if (const std::optional<std::string> damage = heif::cut_short_property(boxes->meta))
            throw std::runtime_error(*damage);
        source = with_sizes_first(source, *boxes);
    }
    // Other loaders start at the first page or frame; a HEIF file names its primary image.
    VImage image = format->load(source, options());
    if (format->kind == PhotoKind::Heif && image.get_typeof("heif-primary") != 0 &&
        image.get_int("heif-primary") != 0)
        image = format->load(source, options()->set("page", image.get_int("heif-primary")));
    if (boxes) image = with_first_profile(std::move(image), listed_profiles(boxes->meta));
    check_pixel_count(image.width(), image.height(), source.get_source());
    return {source, image, format->kind};
}

OpenedPhoto open_photo(const fs::path& path) { return open_photo(PhotoFile(path)); }

}  // namespace imaging
