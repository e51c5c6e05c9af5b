// Decoding the HEIC photos that heic_layout describes: every tile through one libavcodec HEVC
// decoder (beside those of any threads a batch lends), each row of tiles turned into 8-bit RGB
// with libyuv one line at a time as soon as it is decoded, straight into the reduction. A photo
// is never held whole: a 200-megapixel one holds a row of tiles.
#pragma once

#include "imaging/common/rgb_image.h"
#include "imaging/heif/heic_layout.h"

#include <vips/vips.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace imaging {

class SpareThreads;
struct DecodeWatch;

// A failure of this path alone (the decoder declined the stream for a reason other than
// damage, or a colour this path does not convert): the photo goes to libheif instead, which
// says for itself what is wrong with it.
struct HeicDecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A photo whose coded data the decoder shows to be damaged: a tile's data that cannot be
// decoded or holds no picture, or a picture of another size, depth or chroma format than its
// boxes say. Refused with this reason; libheif is not asked, as it would conceal the damage.
struct DamagedHeic : std::runtime_error {
    explicit DamagedHeic(const std::string& what) : std::runtime_error("the file is damaged: " + what) {}
};

// The pixels this path holds at once for `layout`: a row of decoded tiles and what the decoder
// keeps while it works on the next ones.
std::int64_t heic_pixels_held(const HeicLayout& layout, int threads);

// The picture as coded and cropped (layout.crop, before any turn), reduced to width x height
// (or untouched at that size), as 8-bit RGB, its samples read by the matrix and range that
// colour/heif_colour.h's samples_signal gives, as H.273 converts them (limited-range grey and
// G, B, R widened, which libheif does not do: such photos left to it are refused there). HDR
// and wide-gamut colour (that file's sdr_mapping of the layout's colour) is made sRGB at full
// resolution, from R'G'B' of 16 bits, before the reduction.
// Threads that `spare` lends decode tiles of a grid beside the photo's own decoder. `watch`, when
// given, is told of the tiles decoded (a single picture's rows) and may stop it between tiles.
RgbImage decode_heic_reduced(VipsSource* source, const HeicLayout& layout, int width, int height, int threads,
                             SpareThreads* spare = nullptr, const DecodeWatch* watch = nullptr);

// Closes the decoders kept for the next photo, with their threads and picture pools: once a
// batch is over they only hold memory.
void drop_kept_decoders();

}  // namespace imaging
