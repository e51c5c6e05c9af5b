// Which HEIC photos this program decodes itself, and where their pieces lie: a primary image
// that is one HEVC item, or a grid of HEVC tiles, of 8, 10 or 12 bits, grey, 4:2:0, 4:2:2 or
// 4:4:4, laid out plainly; and the colour its boxes describe. Everything else (overlays, AVIF,
// other depths, anything odd or damaged) is left to libheif through libvips, but for the
// layouts that heic_rules.h refuses outright, which it applies as it reads.
#pragma once

#include "imaging/colour/heif_colour.h"
#include "imaging/heif/heic_rules.h"
#include "imaging/heif/heif_boxes.h"
#include "imaging/heif/heif_items.h"

#include <vips/vips.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace imaging {

struct HeicLayout {
    // The picture as coded, cropped to the grid's output size: before any turn.
    int width = 0;
    int height = 0;
    // A single item is a grid of one tile of its own size.
    int tile_width = 0;
    int tile_height = 0;
    int columns = 1;
    int rows = 1;
    bool monochrome = false;
    int chroma_format = 1;  // hvcC's chroma_format_idc: 0 grey, 1 4:2:0, 2 4:2:2, 3 4:4:4
    int bit_depth = 8;      // 8, 10 or 12, luma and chroma alike
    std::vector<HeicTile> tiles;  // row by row, as the grid lists them
    std::vector<std::uint8_t> idat;
    std::vector<std::uint8_t> hvcc;  // the decoder configuration record all tiles share
    // The part of the picture shown (the clean aperture, all of it without one), in its
    // stored pixels: the rows and columns that are decoded into the reduction.
    struct Crop {
        int x = 0, y = 0, width = 0, height = 0;
    } crop;
    // The file's own turn (irot and imir, in the order associated) as an EXIF Orientation, to
    // apply after the crop, or 0 when the primary has neither property.
    int orientation = 0;
    HeifColour colour;
};

// The layout of the primary image when this program decodes it itself, or nothing. Reads the
// box structure from `source` (and a grid's descriptor) and rewinds it. Throws InvalidHeic for
// the layouts heic_rules.h refuses, whether or not this program would decode them itself, in the
// primary image or in any that a derived primary (an identity or an overlay) shows.
std::optional<HeicLayout> heic_layout(VipsSource* source);

// The same from boxes already read; `source` serves the grid descriptor when it is in the file.
std::optional<HeicLayout> heic_layout(const heif::HeifFile& file, VipsSource* source);

// The colour of the primary image, whoever decodes it: for photos left to libheif, which
// converts their samples to RGB but neither tone-maps them nor tells what their nclx says.
// Reads the box structure from `source` and rewinds it; nothing said when it cannot be read.
HeifColour heif_colour(VipsSource* source);
HeifColour heif_colour(const heif::HeifMeta& meta);

}  // namespace imaging
