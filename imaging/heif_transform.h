// Whether a HEIF file's primary image carries its own rotation or mirror property.
// libheif applies those while decoding; the EXIF Orientation must then be ignored, or the
// picture would be turned twice. Without them the EXIF tag is the photo's only turn.
#pragma once

#include <vips/vips.h>

namespace imaging {

// Reads the file's box structure from the start of `source` and rewinds it afterwards.
// When the structure cannot be read, answers true: an unturned photo is better than one
// turned twice.
bool heif_primary_has_transform(VipsSource* source);

}  // namespace imaging
