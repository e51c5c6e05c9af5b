#include "imaging/web_image.h"

#include "imaging/colour/colour.h"
#include "imaging/common/path_text.h"
#include "imaging/common/vips_errors.h"
#include "imaging/heic/heic_decode.h"
#include "imaging/heif/heic_layout.h"
#include "imaging/input/decode.h"
#include "imaging/input/orientation.h"
#include "imaging/input/photo_file.h"
#include "imaging/input/photo_gate.h"
#include "imaging/jpeg/jpeg_encode.h"
#include "imaging/output/output_file.h"
#include "imaging/output/target_size.h"
#include "imaging/startup.h"
#include "imaging/work/decode_watch.h"
#include "imaging/work/pixel_buffers.h"

#include <vips/vips8>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;

void write_web_jpeg(const fs::path& output_path, const imaging::RgbImage& image, const WebOutput& web)
{
    imaging::write_file_replacing(output_path, [&](std::ostream& out) {
        imaging::encode_jpeg(out, image.pixels.data(), image.width, image.height, web.quality, web.dpi);
    });
}

// What a conversion holds at its fullest, for the batch's memory budget, as measured on real
// photos: the decoder's part, and the web copy (the reduced pixels, their upright copy and the
// encoder's coefficients, about three bytes a pixel each).
constexpr std::int64_t OUTPUT_BYTES_PER_PIXEL = 9;
// The HEVC decoder's pictures (one and a half bytes a pixel at 8-bit 4:2:0, twice that deeper)
// with its own pools and the reduction's rows, per pixel that heic_pixels_held counts.
constexpr std::int64_t HEIC_BYTES_PER_HELD_PIXEL = 4;
// libheif decodes the whole photo, then interleaves it, and libvips copies it once more.
constexpr std::int64_t LIBHEIF_COPIES = 3;

std::int64_t output_bytes(int width, int height) { return OUTPUT_BYTES_PER_PIXEL * width * height; }

// A photo that decode_reduced decodes. libjpeg streams a baseline JPEG row by row but keeps a
// progressive one's coefficients whole (two bytes a sample); libheif holds the photo whole in
// several copies; libvips' other loaders either stream (PNG, TIFF) or hold one decoded copy
// (WebP, GIF), which is what they are counted at.
std::int64_t decoding_bytes(const imaging::OpenedPhoto& photo, const imaging::ColourPlan& colour)
{
    const vips::VImage& image = photo.image;
    const std::int64_t samples = static_cast<std::int64_t>(image.width()) * image.height() * image.bands();
    const bool own_jpeg = photo.kind == imaging::PhotoKind::Jpeg && image.format() == VIPS_FORMAT_UCHAR &&
                          (image.bands() == 1 || image.bands() == 3) && !colour.cmyk;
    if (own_jpeg) return image.get_typeof("interlaced") && image.get_int("interlaced") ? 2 * samples : 0;
    const auto sample_bytes = static_cast<std::int64_t>(vips_format_sizeof(image.format()));
    return samples * sample_bytes * (photo.kind == imaging::PhotoKind::Heif ? LIBHEIF_COPIES : 1);
}

void finish(imaging::RgbImage image, int orientation, const imaging::ColourPlan& colour, const fs::path& output_path,
            const WebOutput& web)
{
    image = imaging::make_upright(std::move(image), orientation);
    // On the reduced pixels, where it is cheap.
    imaging::convert_to_srgb(image, colour);
    write_web_jpeg(output_path, image, web);
    imaging::give_back(std::move(image.pixels));
}

// libheif applies the file's own turn while decoding; here it is applied to the reduced
// pixels, with the EXIF Orientation only when the file has none, exactly as libheif's would.
void convert_heic(imaging::OpenedPhoto photo, const imaging::HeicLayout& layout, const fs::path& output_path,
                  int max_dimension, const WebOutput& web, const Sharing& sharing, WebSizes* sizes)
{
    const int orientation = layout.orientation ? layout.orientation : imaging::heif_exif_orientation(photo);
    const imaging::ColourPlan colour = imaging::plan_colour(photo.image);
    photo.image = vips::VImage();  // libheif's hold on the file is not needed any more

    const bool turned = imaging::swaps_axes(orientation);
    const auto [width, height] = imaging::web_size(turned ? layout.crop.height : layout.crop.width,
                                                   turned ? layout.crop.width : layout.crop.height, max_dimension);
    if (sizes) {
        sizes->web_width = width;
        sizes->web_height = height;
    }
    const int threads = sharing.decoder_threads;
    if (sharing.before_decoding)
        sharing.before_decoding(HEIC_BYTES_PER_HELD_PIXEL * imaging::heic_pixels_held(layout, threads) +
                                output_bytes(width, height));
    imaging::RgbImage image = imaging::decode_heic_reduced(photo.source.get_source(), layout, turned ? height : width,
                                                           turned ? width : height, threads, sharing.spare,
                                                           sharing.watch);
    finish(std::move(image), orientation, colour, output_path, web);
}

void convert(const imaging::PhotoFile& file, const fs::path& output_path, int max_dimension, const WebOutput& web,
             const Sharing& sharing, WebSizes* sizes)
{
    enable_heif();

    imaging::OpenedPhoto photo = imaging::open_photo(file);
    if (sizes)
        *sizes = {photo.image.width(), photo.image.height(), 0, 0,
                  static_cast<int>(vips_format_sizeof(photo.image.format()))};
    if (const std::optional<imaging::HeicLayout> layout = imaging::own_heic_layout(photo)) {
        try {
            convert_heic(std::move(photo), *layout, output_path, max_dimension, web, sharing, sizes);
            return;
        } catch (const imaging::HeicDecodeError&) {
            // A stream libavcodec declines, though not as damaged: libheif decides.
            photo = imaging::open_photo(file);
        }
    }
    const int orientation = imaging::orientation_of(photo);
    imaging::ColourPlan colour = imaging::plan_colour(photo.image);
    colour.sdr = imaging::libheif_sdr_mapping(photo);

    // The size rule applies to the upright photo; the pixels are reduced as they are stored.
    const bool turned = imaging::swaps_axes(orientation);
    const int stored_w = photo.image.width(), stored_h = photo.image.height();
    const auto [width, height] =
        imaging::web_size(turned ? stored_h : stored_w, turned ? stored_w : stored_h, max_dimension);
    if (sizes) {
        sizes->web_width = width;
        sizes->web_height = height;
    }
    if (sharing.before_decoding) sharing.before_decoding(decoding_bytes(photo, colour) + output_bytes(width, height));
    imaging::RgbImage image = imaging::decode_reduced(std::move(photo), colour, turned ? height : width,
                                                      turned ? width : height, sharing.spare, sharing.watch);
    finish(std::move(image), orientation, colour, output_path, web);
}

std::string reason_of(const std::exception& error, const fs::path& input_path)
{
    // Only libvips' text may hold lines of other conversions, naming their files.
    const bool shared_text = dynamic_cast<const vips::VError*>(&error) != nullptr;
    return imaging::readable_cause(error.what(), shared_text ? imaging::utf8(input_path) : std::string());
}

}  // namespace

std::int64_t header_cost(const fs::path& input_path)
{
    enable_heif();
    imaging::VipsErrorTurn turn;
    try {
        const imaging::PhotoFile file(input_path);
        // A HEIC this program decodes itself is costed from its boxes: libheif's own reading of
        // a 200-megapixel grid's hundreds of items takes a tenth of a second, which every
        // thread of the batch would wait for before the first photo starts.
        std::optional<imaging::HeicLayout> layout;
        try {
            layout = imaging::heic_layout(vips::VSource::new_from_descriptor(file.rewound()).get_source());
        } catch (const imaging::InvalidHeic&) {
            // libheif decides what it makes of the file
        }
        if (layout)
            return static_cast<std::int64_t>(layout->crop.width) * layout->crop.height * (layout->bit_depth > 8 ? 2 : 1);
        const imaging::OpenedPhoto photo = imaging::open_photo(file);
        return static_cast<std::int64_t>(photo.image.width()) * photo.image.height() *
               static_cast<std::int64_t>(vips_format_sizeof(photo.image.format()));
    } catch (const std::exception&) {
        imaging::forget_recovered_vips_error();
        return 0;
    }
}

bool resize_for_web(const fs::path& input_path, const fs::path& output_path, int max_dimension, const WebOutput& web,
                    const Sharing& sharing, WebSizes* sizes)
{
    imaging::VipsErrorTurn turn;
    std::string cause;
    // Opened once for every attempt below: a second look at the photo (after libavcodec refused
    // it, or alone) reads the same file, whatever its path names meanwhile.
    std::optional<imaging::PhotoFile> file;
    try {
        file.emplace(input_path);
        // Waiting for memory calls no libvips, so a conversion trying again alone need not wait for it.
        Sharing waiting_outside = sharing;
        waiting_outside.before_decoding = [&](std::int64_t bytes) {
            if (!sharing.before_decoding) return;
            turn.pause();
            try {
                sharing.before_decoding(bytes);
            } catch (...) {
                turn.resume();
                throw;
            }
            turn.resume();
        };
        convert(*file, output_path, max_dimension, web, waiting_outside, sizes);
        return true;
    } catch (const imaging::ConversionStopped&) {
        throw;
    } catch (const vips::VError& e) {
        // Another conversion may have added to the shared error text, or cleared it, since this
        // one began: then the photo is tried again alone, for the reason it gives on its own.
        if (turn.alone()) cause = reason_of(e, input_path);
    } catch (const std::exception& e) {
        cause = reason_of(e, input_path);
    } catch (...) {
        cause = "unknown error";
    }
    if (cause.empty()) {
        // Alone, it was admitted already or fails before decoding; no other conversion decodes
        // meanwhile, so it skips the wait for memory.
        Sharing alone = sharing;
        alone.before_decoding = {};
        try {
            turn.run_alone([&] { convert(*file, output_path, max_dimension, web, alone, sizes); });
            return true;
        } catch (const imaging::ConversionStopped&) {
            throw;
        } catch (const std::exception& e) {
            cause = reason_of(e, input_path);
        } catch (...) {
            cause = "unknown error";
        }
    }
    imaging::forget_recovered_vips_error();
    throw std::runtime_error("Failed to resize: " + cause);
}

bool resize_for_web(const fs::path& input_path, const fs::path& output_path, int max_dimension, int quality)
{
    WebOutput web;
    web.quality = quality;
    return resize_for_web(input_path, output_path, max_dimension, web);
}
