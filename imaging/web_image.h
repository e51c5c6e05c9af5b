// The one call that turns a photo file into a web-ready JPEG: upright, 8-bit sRGB,
// Lanczos-reduced to a longest edge, quality-scaled, JFIF 72 dpi, no metadata.
#pragma once

#include <filesystem>

inline constexpr int WEB_DPI = 72;

// Writes the web copy of input_path to output_path (created or replaced; always JPEG).
// Returns true; every failure is thrown as std::runtime_error("Failed to resize: <cause>"),
// leaving no partial file behind and any earlier file at output_path untouched.
bool resize_for_web(const std::filesystem::path& input_path,
                    const std::filesystem::path& output_path,
                    int max_dimension,
                    int quality = 90);
