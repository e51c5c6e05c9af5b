// EXIF orientation: which turn a photo needs, reading the tag from an EXIF block, and turning
// decoded pixels upright.
#pragma once

#include "imaging/common/rgb_image.h"
#include "imaging/common/turns.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imaging {

struct OpenedPhoto;

// The EXIF orientation (1 to 8) to apply to a photo's decoded pixels. For HEIF, libheif has
// applied the file's own rotation and mirroring while decoding, and the tag counts only when
// the file has none. Anything unreadable counts as 1: orientation never fails a photo.
int orientation_of(const OpenedPhoto& photo);

// The Orientation of a HEIF photo's EXIF block, for when the file has no turn of its own
// (libheif applies those); 1 when there is none or it cannot be read.
int heif_exif_orientation(const OpenedPhoto& photo);

// The Orientation tag of IFD0 in an EXIF block (with or without the "Exif\0\0" prefix).
// Anything unreadable, missing or out of range counts as 1: orientation never fails a photo.
int exif_orientation(const std::uint8_t* exif, std::size_t size);

// Applies the EXIF transform for `orientation`; width and height swap for orientations 5 to 8.
RgbImage make_upright(RgbImage image, int orientation);

}  // namespace imaging
