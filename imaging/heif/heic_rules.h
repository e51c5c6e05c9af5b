// The rules that refuse a HEIC's layout outright: layouts that are invalid, not merely unusual,
// each of which would have a decoder (this program's or libheif) spend far more than the file
// holds, or show a picture other than the one coded; so none is left to libheif either. The
// layout reader (heic_layout.h) applies them to the primary image and to every image a derived
// primary shows.
#pragma once

#include "imaging/heif/heif_items.h"
#include "imaging/heif/hevc_record.h"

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

// Which of irot, imir or clap comes first decides the picture: twice is no picture's
// description. `what` names the item ("image", "tile").
void refuse_repeated_transform(const ItemProperties& p, const char* what);

// A grid drawing one tile many times costs a decode per use: 1 024 uses of one small tile make
// a 256-megapixel picture out of a hundred kilobytes.
void refuse_reused_tiles(const heif::Item& grid);

// A canvas beyond its tiles is blank where they do not reach, yet costs its whole size.
void refuse_uncovered_canvas(const Grid& grid, const Ispe& tile);

// A tile's box size is what the grid is laid out by; its stream's own size is what decodes.
// Read from the parameter sets, a mismatch is found before anything is decoded, and so is a
// record whose depth or chroma format is not its stream's.
class SizeCheck {
public:
    // `alone`: the picture is an image of its own, not a grid's tile.
    void check(const ItemProperties& p, bool alone);
    // Whether a picture's box is smaller than its stream: libheif then crops it, and decodes it.
    bool cropped() const { return cropped_; }

private:
    const heif::Box* last_ = nullptr;
    std::optional<CodedSize> coded_;
    bool cropped_ = false;
};

// The bytes that the coded pictures' extents cover, each byte once however many extents point
// at it: what the pictures are really coded in. Extents outside the file (or idat) hold
// nothing; nor do those of items without a location here.
struct CodedBytes {
    std::uint64_t distinct = 0;
    bool shared = false;  // some bytes belong to two pictures
};
CodedBytes coded_bytes(const heif::HeifFile& file, const std::vector<const heif::Item*>& pictures);

// Tiles that share coded bytes decode the same data again for each: the same as a tile used
// twice, by another way.
void refuse_shared_tiles(const CodedBytes& coded);

// The density rule of the gate (common/photo_limits.h), with the pixels that the pictures
// decode to and the distinct bytes they are coded in rather than the file's size.
void refuse_sparse_pictures(const std::vector<ItemProperties>& properties, const CodedBytes& coded);

}  // namespace imaging
