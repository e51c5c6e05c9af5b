// Embedded colour profiles: phones embed Display P3 and cameras Adobe RGB, so the pixels are
// converted to sRGB before the profile is dropped; otherwise browsers would show the web
// copy duller than the photo.
#pragma once

#include <cstdint>
#include <vector>

namespace imaging {

// True when the profile is an RGB matrix/curve profile with sRGB's primaries, white and tone
// curves, so converting through it would change nothing but rounding.
bool is_srgb_equivalent(const std::vector<std::uint8_t>& icc);

// Converts interleaved 8-bit RGB in place from `icc` to sRGB (relative colorimetric).
// A profile that cannot be applied is ignored, as image viewers do.
void convert_to_srgb(std::vector<std::uint8_t>& rgb, int width, int height, const std::vector<std::uint8_t>& icc);

}  // namespace imaging
