// HDR and wide-gamut colour made SDR sRGB in double precision, written out from the standards'
// formulas (BT.2100's HLG and PQ, BT.2408's reference white, BT.2390's knee, BT.2087's and
// SMPTE EG 432's published matrices) apart from the code under test, so that a wrong curve
// there differs from this instead of being copied into the expectation. Also the way back,
// from known light to the signal a camera would record, for making fixtures.
#pragma once

#include <array>

namespace hdr_reference {

using Rgb = std::array<double, 3>;

// What a photo says of its colours (H.273 codes) and the peak the PQ knee compresses toward,
// as the file's mdcv/clli give it (the content peak when there is one, never above the
// mastering peak; 1000 cd/m² when neither is given).
struct Colour {
    int primaries = 9;
    int transfer = 16;
    double peak = 1000;
};

// R'G'B' signal 0..1 to sRGB 0..255, before rounding: linear display light (HLG's through the
// OOTF of a 1000 cd/m² display), sRGB's primaries, for HDR the knee on maxRGB, and whatever sRGB
// cannot hold clipped channel by channel.
Rgb to_srgb255(Rgb signal, const Colour& colour);

// Display light in the photo's own primaries, SDR white (203 cd/m² for HDR) = 1, to the R'G'B'
// signal 0..1 that codes it (clamped to what the transfer can code).
Rgb signal_from_light(Rgb light, const Colour& colour);

// sRGB linear light to the same light in the photo's primaries (for charts given in sRGB).
Rgb from_srgb_primaries(Rgb srgb_linear, int primaries);

}  // namespace hdr_reference
