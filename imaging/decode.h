// Decoding a photo straight into its reduced pixels: rows stream from the decoder into the
// Lanczos reduction, so a large photo never sits in memory whole.
#pragma once

#include "imaging/colour.h"
#include "imaging/photo_gate.h"
#include "imaging/rgb_image.h"

namespace imaging {

// The photo's pixels as stored (not yet upright), reduced to width x height, or untouched when
// that is the stored size; as 8-bit RGB through to_rgb8, CMYK already converted. Plain 8-bit
// JPEGs, the bulk of all photos, are decoded by libjpeg directly, every other photo by libvips.
// Closes the photo's file before it returns.
RgbImage decode_reduced(OpenedPhoto photo, const ColourPlan& colour, int width, int height);

}  // namespace imaging
