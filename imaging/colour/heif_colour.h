// The colour a HEIF file's boxes describe, and what a copy makes of it. The box reader (heif/)
// hands over what each picture's boxes say; here it is decided which of them holds (the first
// nclx box, the first ICC profile, the pictures' own over their grid's), by which matrix and
// range the samples are read, which SDR mapping a photo gets, and which photos are refused
// because libheif, where it decodes them, would read their samples otherwise.
#pragma once

#include "imaging/colour/sdr_mapping.h"

#include <vips/vips8>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace imaging {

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

// What the colour boxes of one item (a picture, or the grid drawn from pictures) say.
struct ItemColour {
    std::vector<Nclx> nclx;  // its nclx boxes that can be read, in the order associated
    bool icc = false;        // it has a colour profile (prof or rICC)
    std::optional<double> mastering_peak, content_peak;  // its first mdcv's and clli's, in cd/m²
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

// The first of an item's nclx boxes, the one that holds.
std::optional<Nclx> first_nclx(const ItemColour& item);

// The colour of the pictures coded as `picture`, drawn by `grid` when they are its tiles.
HeifColour picture_colour(const ItemColour& picture, const ItemColour* grid);

// The matrix and range the own decoder converts the samples by: the (first) nclx box's, else
// `decoded`, what the decoder read of the stream (matrix 2 and full range where it says
// nothing, which is BT.601 full range, libheif's default).
StreamSignal samples_signal(const HeifColour& colour, const StreamSignal& decoded);

// What the nclx primaries and transfer ask of 8-bit sRGB copies: nothing when an ICC profile
// decides instead (as before), or when they are sRGB's already.
std::optional<SdrMapping> sdr_mapping(const HeifColour& colour);

// The same for a photo that libheif decodes, `profile_found` saying whether libheif gave it a
// profile after all. Throws std::runtime_error, saying why, for a photo whose samples libheif
// converts otherwise than the own decoder and the standards: limited-range grey or G, B, R
// planes, or several nclx boxes of which a later one says another matrix or range than the first.
std::optional<SdrMapping> libheif_mapping(const HeifColour& colour, bool profile_found);

// libheif gives the last of several ICC profiles on an image; the first holds, as the first
// nclx box does. `listed` holds, for each image that may carry the photo's profile (the primary
// image, then a grid's first tile), its profiles in the order associated. Where the profile of
// `image` is the last of several of one of them, it becomes the first; else `image` is returned
// as it is.
vips::VImage with_first_profile(vips::VImage image, const std::vector<std::vector<std::span<const std::uint8_t>>>& listed);

}  // namespace imaging
