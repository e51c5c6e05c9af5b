// The limits on what a photo may declare, so that a small file cannot make a conversion set
// aside far more than it holds: checked by the gate from a photo's header (input/photo_gate.h)
// and by the HEIF layout rules from its boxes (heif/heic_rules.h).
#pragma once

#include <cstdint>

namespace imaging {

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

}  // namespace imaging
