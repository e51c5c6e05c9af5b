/*
 * Finds the orientation number in a raw EXIF block and rearranges a decoded image's pixels to
 * match it. The parser falls back to 1, for which the rearranging step returns a plain copy, so
 * its result can be passed straight on.
 */
#include "imaging/orientation.h"

#include <cstring>

namespace imaging {

int exif_orientation(const std::uint8_t* exif, std::size_t size)
{
    if (!exif) return 1;
    // Offsets inside the block count from the byte-order mark, so the prefix has to go first.
    if (size >= 6 && std::memcmp(exif, "Exif\0\0", 6) == 0) {
        exif += 6;
        size -= 6;
    }
    if (size < 8) return 1;
    bool little;
    if (exif[0] == 'I' && exif[1] == 'I')
        little = true;
    else if (exif[0] == 'M' && exif[1] == 'M')
        little = false;
    else
        return 1;
    auto u16 = [&](std::size_t at) -> unsigned {
        return little ? exif[at] | exif[at + 1] << 8 : exif[at] << 8 | exif[at + 1];
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        return little ? u16(at) | std::uint32_t{u16(at + 2)} << 16 : std::uint32_t{u16(at)} << 16 | u16(at + 2);
    };
    if (u16(2) != 42) return 1;
    const std::uint32_t ifd = u32(4);
    // size is at least 8 here, so the subtraction cannot wrap, and the two-byte entry count fits.
    if (ifd > size - 2) return 1;
    const unsigned entries = u16(ifd);
    for (unsigned e = 0; e < entries; ++e) {
        const std::size_t at = ifd + 2 + std::size_t{e} * 12;
        if (at + 12 > size) return 1;
        if (u16(at) != 0x0112) continue;
        const unsigned type = u16(at + 2);
        if (u32(at + 4) != 1) return 1;
        // A 16-bit value fills only the first two of the four value bytes; read as 32 bits, a
        // big-endian 6 would become 0x00060000.
        const std::uint32_t value = type == 3 ? u16(at + 8) : type == 4 ? u32(at + 8) : 0;
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

std::vector<std::uint8_t> make_upright(const std::vector<std::uint8_t>& pixels, int& width, int& height,
                                       int channels, int orientation)
{
    if (orientation < 2 || orientation > 8) return pixels;
    const int w = width, h = height;
    const bool swap = swaps_axes(orientation);
    const int out_w = swap ? h : w, out_h = swap ? w : h;
    std::vector<std::uint8_t> out(pixels.size());
    for (int y = 0; y < out_h; ++y) {
        for (int x = 0; x < out_w; ++x) {
            // Maps each output pixel back to its source. For orientation 6 with w = 4 and h = 3,
            // output (0, 0) comes from (0, 2), the bottom-left corner.
            int sx = x, sy = y;
            switch (orientation) {
            case 2: sx = w - 1 - x; break;                 // mirror left-right
            case 3: sx = w - 1 - x; sy = h - 1 - y; break; // rotate 180
            case 4: sy = h - 1 - y; break;                 // flip top-bottom
            case 5: sx = y; sy = x; break;                 // transpose
            case 6: sx = y; sy = h - 1 - x; break;         // rotate 90 clockwise
            case 7: sx = w - 1 - y; sy = h - 1 - x; break; // transverse
            case 8: sx = w - 1 - y; sy = x; break;         // rotate 90 anticlockwise
            }
            std::memcpy(&out[(static_cast<std::size_t>(y) * out_w + x) * channels],
                        &pixels[(static_cast<std::size_t>(sy) * w + sx) * channels], channels);
        }
    }
    width = out_w;
    height = out_h;
    return out;
}

}  // namespace imaging
