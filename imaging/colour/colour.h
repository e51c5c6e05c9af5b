// Every colour decision of a conversion lives in this folder; this unit decides how a decoded
// photo becomes 8-bit RGB, and which embedded profile then turns it into sRGB (what a HEIF
// file's colour boxes ask is decided in heif_colour.h, HDR and wide gamut mapped in
// sdr_mapping.h). Phones embed Display P3 and cameras Adobe RGB; converted before the profile
// is dropped, the web copy looks as the photo does instead of duller.
#pragma once

#include "imaging/colour/sdr_mapping.h"
#include "imaging/common/rgb_image.h"

#include <vips/vips8>

#include <cstdint>
#include <optional>
#include <vector>

namespace imaging {

// What a photo's colours need, decided from its header before any pixel is decoded.
struct ColourPlan {
    // CMYK has no RGB without a profile: it goes through its own (or a generic one) while it
    // is decoded, in to_rgb8, with black-point compensation, so that the darkest the inks
    // print becomes sRGB's black, as photo editors convert it.
    bool cmyk = false;
    // The embedded profile to apply to the reduced RGB pixels, in convert_to_srgb; empty when
    // there is none, it is sRGB already, or it cannot be applied at all.
    std::vector<std::uint8_t> profile;
    // How the profile (CMYK's own or the one above) renders: relative colorimetric when it
    // offers it, else its perceptual or its default rendering.
    VipsIntent intent = VIPS_INTENT_RELATIVE;
    // HDR or wide-gamut colour that an nclx box describes and no profile overrides, made sRGB
    // from the decoded samples at full depth, in decode_reduced; set by the decoder's caller,
    // which reads the boxes (HEIF left to libheif, which converts to RGB but no further).
    std::optional<SdrMapping> sdr;
};

ColourPlan plan_colour(const vips::VImage& image);

// Any image libvips decodes, as 8-bit RGB: alpha dropped (never blended), palettes expanded,
// grey and deep images brought to 8-bit RGB, CMYK converted through its profile.
vips::VImage to_rgb8(vips::VImage image, const ColourPlan& plan);

// Converts the pixels in place from the plan's profile to sRGB through the plan's intent. A
// profile that still fails to apply is ignored, as image viewers do.
void convert_to_srgb(RgbImage& image, const ColourPlan& plan);

// Frees the transforms convert_to_srgb keeps for the next photos with the same profile.
void drop_kept_transforms();

}  // namespace imaging
