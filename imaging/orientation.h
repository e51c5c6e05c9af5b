// EXIF orientation: reading the tag from an EXIF block, and turning a decoded image upright.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imaging {

// The Orientation tag of IFD0 in an EXIF block (with or without the "Exif\0\0" prefix).
// Anything unreadable, missing or out of range counts as 1: orientation never fails a photo.
int exif_orientation(const std::uint8_t* exif, std::size_t size);

inline bool swaps_axes(int orientation) { return orientation >= 5 && orientation <= 8; }

// Applies the EXIF transform for `orientation` to an interleaved 8-bit image of 1 or 3 channels.
// Width and height are swapped in place for orientations 5 to 8.
std::vector<std::uint8_t> make_upright(const std::vector<std::uint8_t>& pixels, int& width, int& height,
                                       int channels, int orientation);

}  // namespace imaging
