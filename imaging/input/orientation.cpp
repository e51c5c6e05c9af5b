/*
 * Finds which EXIF turn, 1 to 8, a photo needs and applies it to decoded RGB pixels. The tag comes
 * from the metadata libvips offers or, for HEIF, from walking the raw EXIF block; a tag that
 * cannot be read ends as 1, no turn. Turning fills a second buffer in output order, looking up for
 * each output pixel where it lies in the stored image.
 */
#include "imaging/input/orientation.h"

#include "imaging/common/vips_errors.h"
#include "imaging/heif/heif_boxes.h"
#include "imaging/input/photo_gate.h"
#include "imaging/work/pixel_buffers.h"

#include <cstring>
#include <utility>

namespace imaging {

int exif_orientation(const std::uint8_t* exif, std::size_t size)
{
    if (!exif) return 1;
    if (size >= 6 && std::memcmp(exif, "Exif\0\0", 6) == 0) {
        exif += 6;
        size -= 6;
    }
    // Eight bytes hold the TIFF header: byte order, the number 42 and the offset of the first
    // directory. This also keeps the size - 2 below from wrapping round.
    if (size < 8) return 1;
    bool little;
    if (exif[0] == 'I' && exif[1] == 'I')
        little = true;
    else if (exif[0] == 'M' && exif[1] == 'M')
        little = false;
    else
        return 1;
    // Neither reader checks bounds, so each call needs its range checked beforehand.
    auto u16 = [&](std::size_t at) -> unsigned {
        return little ? exif[at] | exif[at + 1] << 8 : exif[at] << 8 | exif[at + 1];
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        return little ? u16(at) | std::uint32_t{u16(at + 2)} << 16 : std::uint32_t{u16(at)} << 16 | u16(at + 2);
    };
    if (u16(2) != 42) return 1;
    const std::uint32_t ifd = u32(4);
    // Leaves room for the two-byte entry count; offsets count from the TIFF header, after any
    // prefix.
    if (ifd > size - 2) return 1;
    const unsigned entries = u16(ifd);
    for (unsigned e = 0; e < entries; ++e) {
        // Entries of 12 bytes follow the count: tag, type, number of values, then the value
        // itself. With ifd 8, entry 1 starts at 8 + 2 + 12 = 22.
        const std::size_t at = ifd + 2 + std::size_t{e} * 12;
        if (at + 12 > size) return 1;
        if (u16(at) != 0x0112) continue;
        const unsigned type = u16(at + 2);
        if (u32(at + 4) != 1) return 1;
        // A short fills only the first two bytes of the value field. Big-endian 00 06 00 00 is 6
        // read as a short, but 393216 read as a long. Other types become 0, which the next line
        // turns into 1.
        const std::uint32_t value = type == 3 ? u16(at + 8) : type == 4 ? u32(at + 8) : 0;
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

namespace {

// Source pixel of output pixel (x, y) for an image of w x h, as the EXIF standard turns it.
template <int Orientation>
inline void source_of(int x, int y, int w, int h, int& sx, int& sy)
{
    // For a stored 4 x 3 image and orientation 6, the output is 3 x 4 and its pixel (0, 0) comes
    // from (0, 2), the bottom left corner.
    sx = x;
    sy = y;
    if constexpr (Orientation == 2) sx = w - 1 - x;                        // mirror left-right
    if constexpr (Orientation == 3) { sx = w - 1 - x; sy = h - 1 - y; }    // rotate 180
    if constexpr (Orientation == 4) sy = h - 1 - y;                        // flip top-bottom
    if constexpr (Orientation == 5) { sx = y; sy = x; }                    // transpose
    if constexpr (Orientation == 6) { sx = y; sy = h - 1 - x; }            // rotate 90 clockwise
    if constexpr (Orientation == 7) { sx = w - 1 - y; sy = h - 1 - x; }    // transverse
    if constexpr (Orientation == 8) { sx = w - 1 - y; sy = x; }            // rotate 90 anticlockwise
}

// Rows are packed without padding in both buffers, which must not overlap. The orientation is a
// template parameter, so its choice is made at compile time and not for each pixel.
template <int Orientation, int Channels>
void turn(const std::uint8_t* in, std::uint8_t* out, int w, int h, int out_w, int out_h)
{
    for (int y = 0; y < out_h; ++y) {
        std::uint8_t* dst = out + static_cast<std::size_t>(y) * out_w * Channels;
        for (int x = 0; x < out_w; ++x, dst += Channels) {
            int sx, sy;
            source_of<Orientation>(x, y, w, h, sx, sy);
            const std::uint8_t* src = in + (static_cast<std::size_t>(sy) * w + sx) * Channels;
            for (int c = 0; c < Channels; ++c) dst[c] = src[c];
        }
    }
}

template <int Channels>
void turn_by(int orientation, const std::uint8_t* in, std::uint8_t* out, int w, int h, int out_w, int out_h)
{
    // There is no default: any other orientation would leave the output unwritten, so the caller
    // filters those first.
    switch (orientation) {
    case 2: return turn<2, Channels>(in, out, w, h, out_w, out_h);
    case 3: return turn<3, Channels>(in, out, w, h, out_w, out_h);
    case 4: return turn<4, Channels>(in, out, w, h, out_w, out_h);
    case 5: return turn<5, Channels>(in, out, w, h, out_w, out_h);
    case 6: return turn<6, Channels>(in, out, w, h, out_w, out_h);
    case 7: return turn<7, Channels>(in, out, w, h, out_w, out_h);
    case 8: return turn<8, Channels>(in, out, w, h, out_w, out_h);
    }
}

}  // namespace

RgbImage make_upright(RgbImage image, int orientation)
{
    if (orientation < 2 || orientation > 8) return image;
    const bool swap = swaps_axes(orientation);
    // A turn keeps the number of pixels, so the new buffer has the size of the old one even when
    // the sides swap.
    RgbImage out{take_buffer(image.pixels.size()), swap ? image.height : image.width, swap ? image.width : image.height};
    turn_by<3>(orientation, image.pixels.data(), out.pixels.data(), image.width, image.height, out.width, out.height);
    // Only now, as the turn reads from this buffer until it is done.
    give_back(std::move(image.pixels));
    return out;
}

int heif_exif_orientation(const OpenedPhoto& photo)
{
    // libvips hides the EXIF tag of HEIF files; the EXIF block still holds it.
    try {
        if (photo.image.get_typeof(VIPS_META_EXIF_NAME) == 0) return 1;
        std::size_t size = 0;
        // The blob still belongs to the image, so it is parsed here and not freed.
        const void* exif = photo.image.get_blob(VIPS_META_EXIF_NAME, &size);
        return exif_orientation(static_cast<const std::uint8_t*>(exif), size);
    } catch (...) {
        forget_recovered_vips_error();
        return 1;
    }
}

int orientation_of(const OpenedPhoto& photo)
{
    const vips::VImage& image = photo.image;
    try {
        if (photo.kind == PhotoKind::Heif) {
            // A turn in the file's own boxes is already in the decoded pixels; applying the tag as
            // well would turn them twice.
            return heif::primary_has_transform(photo.source.get_source()) ? 1 : heif_exif_orientation(photo);
        }
        if (image.get_typeof(VIPS_META_ORIENTATION) == 0) return 1;
        const int value = image.get_int(VIPS_META_ORIENTATION);
        return value >= 1 && value <= 8 ? value : 1;
    } catch (...) {
        forget_recovered_vips_error();
        return 1;
    }
}

}  // namespace imaging
