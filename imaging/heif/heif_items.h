// One item of a HEIF file as a picture, read from the boxes: what its associated properties say
// (its size, colour boxes, turns and crops, whether it has one this program does not follow),
// where its coded data lie, and a grid item's descriptor. Nothing is decided here: the layout
// (heic_layout.h) and its rules (heic_rules.h) judge what these say.
#pragma once

#include "imaging/colour/heif_colour.h"
#include "imaging/heif/heif_boxes.h"

#include <vips/vips.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace imaging {

struct Ispe {
    std::uint32_t width = 0, height = 0;
};

// A clean aperture: width, height and the offset of its centre, as fractions.
struct Clap {
    std::int64_t width_n, width_d, height_n, height_d, x_n, x_d, y_n, y_d;
};

// What irot, imir and clap do, in the order they are associated, as libheif applies them.
struct Transform {
    char kind;  // 'r' (irot), 'm' (imir), 'c' (clap)
    int value;  // anticlockwise quarter turns, or the mirror axis
    Clap clap;
};

// The properties of one item that decoding needs.
struct ItemProperties {
    const heif::Box* hvcc = nullptr;
    std::optional<Ispe> ispe;
    ItemColour colour;
    std::vector<Transform> transforms;
    bool unknown_essential = false;
    std::string_view repeated;  // an irot, imir or clap associated more than once
};

ItemProperties properties_of(const heif::HeifMeta& meta, const heif::Item& item);

// Where a picture's coded data lie.
struct HeicTile {
    bool in_idat = false;
    std::vector<heif::Extent> extents;  // checked to lie within the file (or idat)
};

// An item's data, or nothing when it has no location or an extent lies outside the file (or idat).
std::optional<HeicTile> tile_data(const heif::HeifFile& file, const heif::Item& item);

// A grid's descriptor: its tiles' rows and columns, and the size of the picture they make.
struct Grid {
    int rows, columns;
    std::uint32_t width, height;
};

// The descriptor of a grid item, read from `source` when it lies in the file; nothing when it
// cannot be read.
std::optional<Grid> read_grid(const heif::HeifFile& file, const heif::Item& grid, VipsSource* source);

}  // namespace imaging
