// The program's own HEIC decoding set against libheif's, pixel by pixel, for the tests.
#pragma once

#include <vips/vips8>

#include <filesystem>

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

// Decodes `file` at full size on the program's own path, turned by the file's own irot and
// imir as libheif turns it, and compares it with libheif's decode through libvips.
Difference own_against_libheif(const std::filesystem::path& file);

}  // namespace fixtures
