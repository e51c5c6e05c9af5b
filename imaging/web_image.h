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

// Writes the web copy of input_path to output_path (created or replaced; always JPEG).
// Returns true; every failure is thrown as std::runtime_error("Failed to resize: <cause>"),
// leaving no partial file behind and any earlier file at output_path untouched.
bool resize_for_web(const std::filesystem::path& input_path,
                    const std::filesystem::path& output_path,
                    int max_dimension,
                    int quality = 90);
