// The gate every selected file passes before a pixel of it is decoded: what may be opened
// (regular files in the photo formats whose loaders are trusted) and how (sizes within the
// limits, a HEIF file at its primary image).
#pragma once

#include "imaging/common/photo_limits.h"
#include "imaging/input/photo_file.h"

#include <vips/vips8>

#include <cstdint>
#include <filesystem>

namespace imaging {

enum class PhotoKind { Jpeg, Png, Heif, Webp, Tiff, Gif };

// A photo file let through the gate: open, its header read, no pixel decoded yet.
struct OpenedPhoto {
    vips::VSource source;  // the open file; it closes when the last copy goes
    vips::VImage image;    // the image to convert, for sequential reading
    PhotoKind kind;
};

// Throws std::runtime_error (or vips::VError) naming why a file is refused: not a photo format
// this program reads, a HEIF file with a property box cut short (heif::cut_short_property),
// or an image beyond the limits above. A HEIF image's profile is the first of several, which
// libheif would not give. The photo reads `file` from its
// start, through a descriptor of its own, and needs `file` no longer.
OpenedPhoto open_photo(const PhotoFile& file);

// The same for a file opened here, refused also when it is not a regular file.
OpenedPhoto open_photo(const std::filesystem::path& path);

}  // namespace imaging
