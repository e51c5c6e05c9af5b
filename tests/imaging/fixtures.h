// Small images made on the fly, a scratch folder (scratch_dir.h), and helpers to inspect written JPEGs.
#pragma once

#include "scratch_dir.h"

#include <vips/vips8>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fixtures {

namespace fs = std::filesystem;

// An 8-bit image whose pixel (x, y) channel c is value(x, y, c).
vips::VImage make_image(int width, int height, int bands,
                        const std::function<int(int x, int y, int c)>& value);

inline vips::VImage flat_image(int width, int height, std::vector<int> colour)
{
    return make_image(width, height, static_cast<int>(colour.size()),
                      [colour](int, int, int c) { return colour[static_cast<std::size_t>(c)]; });
}

// RGB with detail in every direction, so that a wrong turn, crop or tile order shows.
inline vips::VImage detailed_image(int width, int height)
{
    return make_image(width, height, 3, [](int x, int y, int c) {
        if (c == 0) return x * 2 % 256;
        if (c == 1) return y * 3 % 256;
        return ((x / 8 + y / 8) % 2) * 160 + 40;
    });
}

// The CRC-32 that PNG chunks carry, for fixtures that edit a chunk and keep the file valid.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size);
// A PNG of one colour, whatever the name says (content decides the format); makes its folder.
void write_flat_png(const fs::path& file, int width, int height);

// A decoded output file, with the pixel at (x, y) as a vector of channels.
vips::VImage load(const fs::path& file);
std::vector<double> pixel(const vips::VImage& image, int x, int y);

// Folder of the real sample photos, or empty when it is not there.
fs::path photos_dir();

std::string utf8(const fs::path& p);

}  // namespace fixtures

// Skips the current test when the real sample photos are absent.
#define REQUIRE_PHOTOS()                                                                      \
    do {                                                                                      \
        if (fixtures::photos_dir().empty())                                                   \
            GTEST_SKIP() << "sample photos folder not found (" KESTROVA_PHOTOS_DIR ")";       \
    } while (0)
