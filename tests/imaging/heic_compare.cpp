/*
 * Decodes one HEIC file twice, on the program's own path and through libheif, and measures how far
 * the 8-bit RGB samples differ. own_against_libheif takes one picture from own_decode and the
 * other from libheif_rgb8; a file that own_decode returns nothing for yields a Difference with
 * decoded still false. libheif_decode stands apart from that comparison and runs the program's
 * decode_reduced at the photo's full size.
 */
#include "heic_compare.h"

#include "imaging/colour/colour.h"
#include "imaging/heic/heic_decode.h"
#include "imaging/heif/heic_layout.h"
#include "imaging/input/decode.h"
#include "imaging/input/orientation.h"
#include "imaging/input/photo_gate.h"

#include <vips/vips8>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace fixtures {

vips::VImage libheif_rgb8(const vips::VImage& image)
{
    vips::VImage rgb = image;
    if (rgb.bands() < 3) rgb = rgb.colourspace(rgb.format() == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
    rgb = rgb.extract_band(0, vips::VImage::option()->set("n", 3));
    if (rgb.format() == VIPS_FORMAT_USHORT) {
        const int bits = image.get_int("heif-bitdepth");
        const double levels = (1 << bits) - 1;
        // The division undoes the shift up to 16 bits and floor drops any remainder; the added 0.5
        // makes the truncating cast below round. At 10 bits, 32768 / 64 = 512, then 512 * 255 /
        // 1023 + 0.5 = 128.1, stored as 128.
        rgb = (rgb / static_cast<double>(1 << (16 - bits))).floor() * (255.0 / levels) + 0.5;
    }
    return rgb.cast(VIPS_FORMAT_UCHAR);
}

std::optional<imaging::RgbImage> own_decode(const std::filesystem::path& file)
{
    imaging::OpenedPhoto photo = imaging::open_photo(file);
    const std::optional<imaging::HeicLayout> layout = imaging::own_heic_layout(photo);
    if (!layout) return std::nullopt;
    try {
        imaging::RgbImage own =
            imaging::decode_heic_reduced(photo.source.get_source(), *layout, layout->crop.width, layout->crop.height, 2);
        return imaging::make_upright(std::move(own), layout->orientation);
    } catch (const imaging::HeicDecodeError&) {
        // Only a decoder refusal becomes an empty result; other exceptions reach the caller.
        return std::nullopt;
    }
}

imaging::RgbImage libheif_decode(const std::filesystem::path& file)
{
    imaging::OpenedPhoto photo = imaging::open_photo(file);
    imaging::ColourPlan colour = imaging::plan_colour(photo.image);
    colour.sdr = imaging::libheif_sdr_mapping(photo);
    // Read before the call below, which moves photo away: argument evaluation order is
    // unspecified.
    const int width = photo.image.width(), height = photo.image.height();
    return imaging::decode_reduced(std::move(photo), colour, width, height);
}

Difference own_against_libheif(const std::filesystem::path& file)
{
    Difference d;
    const std::optional<imaging::RgbImage> decoded = own_decode(file);
    if (!decoded) return d;
    const imaging::RgbImage& own = *decoded;
    const vips::VImage image = imaging::open_photo(file).image;
    d.decoded = true;
    d.width = own.width;
    d.height = own.height;

    const vips::VImage want = libheif_rgb8(image);
    if (want.width() != own.width || want.height() != own.height) throw std::runtime_error("sizes differ from libheif's");
    std::size_t size = 0;
    auto* theirs = static_cast<std::uint8_t*>(want.write_to_memory(&size));
    // Equal byte counts keep the loop inside both buffers, and also catch a differing band count.
    if (size != own.pixels.size()) {
        g_free(theirs);
        throw std::runtime_error("sizes differ from libheif's");
    }
    double total = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const int diff = std::abs(static_cast<int>(own.pixels[i]) - theirs[i]);
        d.largest = std::max(d.largest, diff);
        total += diff;
    }
    g_free(theirs);
    d.mean = total / static_cast<double>(size);
    return d;
}

}  // namespace fixtures
