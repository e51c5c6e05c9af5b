/*
 * Streams a photo's rows, top to bottom, into a PixelSink that yields the reduced image. Grey or
 * three-band 8-bit JPEGs go through decode_jpeg; the rest become 8-bit RGB and are pulled from
 * libvips in strips. Separately, a HEIC layout is accepted only if its size agrees with the opened
 * image.
 */
#include "imaging/decode.h"

#include "imaging/jpeg/jpeg_decode.h"
#include "imaging/resample/pixel_sink.h"
#include "imaging/turns.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

namespace imaging {
namespace {

using vips::VImage;

constexpr int VIPS_STRIP_ROWS = 256;

void decode_with_vips(const VImage& image, PixelSink& sink)
{
    const vips::VRegion region = vips::VRegion::new_from_image(image);
    // 600 rows come as strips of 256, 256 and 88. Row addresses hold only until the next prepare,
    // so each strip is pushed first.
    for (int top = 0; top < image.height(); top += VIPS_STRIP_ROWS) {
        const int rows = std::min(VIPS_STRIP_ROWS, image.height() - top);
        region.prepare(0, top, image.width(), rows);
        for (int y = top; y < top + rows; ++y) sink.push(region.addr(0, y));
    }
}

}  // namespace

RgbImage decode_reduced(OpenedPhoto photo, const ColourPlan& colour, int width, int height)
{
    // Read now, because both branches give up photo.image.
    const int src_w = photo.image.width(), src_h = photo.image.height();
    std::optional<PixelSink> sink;
    if (photo.kind == PhotoKind::Jpeg && photo.image.format() == VIPS_FORMAT_UCHAR &&
        (photo.image.bands() == 1 || photo.image.bands() == 3) && !colour.cmyk) {
        photo.image = VImage();  // the decoder below reads the source itself
        decode_jpeg(
            photo.source.get_source(),
            [&](const JpegShape& shape) {
                if (shape.width != src_w || shape.height != src_h) throw std::runtime_error("inconsistent JPEG header");
                // The channel count is known only from the header, and the callbacks below need
                // the sink to exist.
                sink.emplace(src_w, src_h, width, height, shape.channels);
            },
            [&] { return sink->buffer(); }, [&](const std::uint8_t* row) { sink->push(row); });
    } else {
        const VImage rgb = to_rgb8(std::move(photo.image), colour);
        photo.image = VImage();
        sink.emplace(src_w, src_h, width, height, 3);
        decode_with_vips(rgb, *sink);
    }
    return sink->take();
}

std::optional<HeicLayout> own_heic_layout(const OpenedPhoto& photo)
{
    if (photo.kind != PhotoKind::Heif) return std::nullopt;
    std::optional<HeicLayout> layout = heic_layout(photo.source.get_source());
    if (!layout) return std::nullopt;
    const bool turned = swaps_axes(layout->orientation);
    // The crop is measured before turning: 4000 x 3000 with orientation 6 must match an opened
    // image of 3000 x 4000.
    if ((turned ? layout->crop.height : layout->crop.width) != photo.image.width() ||
        (turned ? layout->crop.width : layout->crop.height) != photo.image.height())
        return std::nullopt;
    return layout;
}

}  // namespace imaging
