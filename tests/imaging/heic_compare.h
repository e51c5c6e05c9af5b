// The program's own HEIC decoding set against libheif's, pixel by pixel, for the tests.
#pragma once

#include "imaging/common/rgb_image.h"

#include <vips/vips8>

#include <filesystem>
#include <optional>

namespace fixtures {

struct Difference {
    bool decoded = false;  // the file took the program's own path and decoded there
    int width = 0, height = 0;
    int largest = 0;    // in levels of 8-bit RGB
    double mean = 0.0;  // over every sample
};

// libheif's picture through libvips as 8-bit RGB: the values of a deep one (which libvips
// shifts up to 16 bits) rounded to 8.
vips::VImage libheif_rgb8(const vips::VImage& image);

// `file` decoded at full size on the program's own path, turned by its own irot and imir;
// nothing when the file does not take that path or the decoder refuses it there.
std::optional<imaging::RgbImage> own_decode(const std::filesystem::path& file);

// `file` decoded at full size as the program decodes a HEIF left to libheif: libheif's RGB
// through libvips, with the mapping the file's boxes ask for. Always three channels.
imaging::RgbImage libheif_decode(const std::filesystem::path& file);

// Decodes `file` at full size on the program's own path, turned by the file's own irot and
// imir as libheif turns it, and compares it with libheif's decode through libvips.
Difference own_against_libheif(const std::filesystem::path& file);

}  // namespace fixtures
