// Which HEIC photos this program decodes itself, and where their pieces lie: a primary image
// that is one HEVC item, or a grid of HEVC tiles, of 8, 10 or 12 bits, grey, 4:2:0, 4:2:2 or
// 4:4:4, laid out plainly; and the colour its boxes describe. Everything else (overlays, AVIF,
// other depths, anything odd or damaged) is left to libheif through libvips.
#pragma once

#include "imaging/colour/sdr_mapping.h"
#include "imaging/heif/heif_boxes.h"

#include <vips/vips.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace imaging {

// A HEIF file whose layout is invalid in a way that would make it cost far more than it holds:
// a grid using one tile again and again or drawing a canvas beyond its tiles, a tile whose box
// size is not its stream's, two turns or crops on one picture, pixels far beyond the coded data
// that distinct tiles hold. Refused outright with this reason; libheif is not asked either.
struct InvalidHeic : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The colour description of an nclx colour box. ITU-T H.273 codes; 2 is "unspecified".
struct Nclx {
    int primaries = 2;
    int transfer = 2;
    int matrix = 2;  // 0: the planes are G, B and R
    bool full_range = true;

    bool operator==(const Nclx&) const = default;
};

// The matrix and range that an HEVC stream's sequence parameter set gives its samples (VUI):
// those the decoder reads when no colour box says otherwise.
struct StreamSignal {
    int matrix = 2;
    bool full_range = false;  // limited unless the VUI says full
};

// The colour a HEIF file's boxes give its primary image.
struct HeifColour {
    // The coded pictures' own (a grid's tiles', or the single item's; the first of several):
    // the matrix and range their samples are converted by, on both decoders, which ignore a
    // grid's.
    std::optional<Nclx> nclx;
    // A later nclx box of the coded pictures that says another matrix or range: libheif
    // converts by the last one it finds.
    std::optional<Nclx> later_nclx;
    // For photos left to libheif (heif_colour alone sets these): the coded pictures' chroma
    // format (-1 when they are not HEVC) and their stream's own matrix and range, when read.
    int chroma_format = -1;
    std::optional<StreamSignal> stream;
    // What the colours are once R'G'B': the pictures' nclx, else the grid's.
    ColourDescription description;
    bool icc = false;        // a colour profile on the pictures or the grid: it decides instead
    HdrLuminance luminance;  // mdcv and clli: the pictures', else the grid's
};

// What the nclx primaries and transfer ask of 8-bit sRGB copies: nothing when an ICC profile
// decides instead (as before), or when they are sRGB's already.
std::optional<SdrMapping> sdr_mapping(const HeifColour& colour);

struct HeicTile {
    bool in_idat = false;
    std::vector<heif::Extent> extents;  // checked to lie within the file (or idat)
};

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
// the layouts it describes, whether or not this program would decode them itself, in the
// primary image or in any that a derived primary (an identity or an overlay) shows.
std::optional<HeicLayout> heic_layout(VipsSource* source);

// The same from boxes already read; `source` serves the grid descriptor when it is in the file.
std::optional<HeicLayout> heic_layout(const heif::HeifFile& file, VipsSource* source);

// The colour of the primary image, whoever decodes it: for photos left to libheif, which
// converts their samples to RGB but neither tone-maps them nor tells what their nclx says.
// Reads the box structure from `source` and rewinds it; nothing said when it cannot be read.
HeifColour heif_colour(VipsSource* source);
HeifColour heif_colour(const heif::HeifMeta& meta);

// The picture size that the sequence parameter sets of an HEVC configuration record (hvcC)
// code, cropped by their conformance window as the decoder crops it: what a tile's ispe must
// say; and their chroma format and depths, which the record's own fields must say. Nothing
// when the record holds no parameter set, one that cannot be read, or several that disagree.
struct CodedSize {
    std::uint32_t width = 0, height = 0;
    int chroma_format = 1;  // chroma_format_idc
    int luma_bits = 8, chroma_bits = 8;
};
std::optional<CodedSize> hvcc_picture_size(const std::uint8_t* record, std::size_t size);

// The matrix and range that the first sequence parameter set of a configuration record gives,
// or nothing when there is none or it cannot be read.
std::optional<StreamSignal> hvcc_stream_signal(const std::uint8_t* record, std::size_t size);

}  // namespace imaging
