// Decoding a photo straight into its reduced pixels: rows stream from the decoder into the
// Lanczos reduction, so a large photo never sits in memory whole.
#pragma once

#include "imaging/colour/colour.h"
#include "imaging/common/rgb_image.h"
#include "imaging/heif/heic_layout.h"
#include "imaging/input/photo_gate.h"

#include <optional>

namespace imaging {

class SpareThreads;
struct DecodeWatch;

// The layout of an opened HEIF photo when this program decodes it itself (heic/heic_decode.h):
// one heic_layout accepts, whose upright size is also the one libheif gives, as a check that
// both read the file alike. Nothing for every other photo; InvalidHeic as heic_layout throws it.
std::optional<HeicLayout> own_heic_layout(const OpenedPhoto& photo);

// What the boxes of a HEIF photo left to libheif ask of its colour, as colour/heif_colour.h's
// libheif_mapping decides it: nothing for other photos, or when libheif found a profile after
// all; std::runtime_error, saying why, for a photo whose samples libheif would misread.
std::optional<SdrMapping> libheif_sdr_mapping(const OpenedPhoto& photo);

// The photo's pixels as stored (not yet upright), reduced to width x height, or untouched when
// that is the stored size; as 8-bit RGB through to_rgb8, CMYK already converted, or through the
// plan's SdrMapping from the samples at the depth libvips gives. Plain 8-bit JPEGs, the bulk of
// all photos, are decoded by libjpeg directly, their rows reduced on a thread that `spare` lends
// once there is one; every other photo by libvips. Closes the photo's file before it returns.
// `watch`, when given, is told of the rows decoded and may stop the decoding between them.
RgbImage decode_reduced(OpenedPhoto photo, const ColourPlan& colour, int width, int height,
                        SpareThreads* spare = nullptr, const DecodeWatch* watch = nullptr);

}  // namespace imaging
