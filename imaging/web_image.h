// The one call that turns a photo file into a web-ready JPEG: upright, 8-bit sRGB,
// Lanczos-reduced to a longest edge, quality-scaled, JFIF 72 dpi, no metadata.
#pragma once

#include <cstdint>
#include <filesystem>

inline constexpr int WEB_DPI = 72;

// Images larger than this are refused from their header, before any pixel is decoded,
// so a small file declaring a huge image cannot exhaust memory. It admits the
// 200-megapixel photos that current phones take, with room to spare.
inline constexpr std::int64_t MAX_INPUT_PIXELS = 270'000'000;

// Pixels take data: real photos hold at most a few hundred pixels per byte of their file (a
// 200-megapixel phone HEIC holds about 80). A large image declared with more than this many
// pixels per byte is nearly all absent or uniform (a GIF frame far outside its screen, a
// blank lossless WebP), yet would cost the full decode in time and memory, so it is refused
// from its header as well. Below DENSITY_CHECK_PIXELS an image is cheap whatever it holds.
inline constexpr std::int64_t MAX_PIXELS_PER_FILE_BYTE = 2'000;
inline constexpr std::int64_t DENSITY_CHECK_PIXELS = 16'000'000;

// Writes the web copy of input_path to output_path (created or replaced; always JPEG).
// Returns true; every failure is thrown as std::runtime_error("Failed to resize: <cause>"),
// leaving no partial file behind and any earlier file at output_path untouched.
bool resize_for_web(const std::filesystem::path& input_path,
                    const std::filesystem::path& output_path,
                    int max_dimension,
                    int quality = 90);
