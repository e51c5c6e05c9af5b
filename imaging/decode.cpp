#include "imaging/decode.h"

#include "imaging/jpeg_decode.h"
#include "imaging/lanczos.h"
#include "imaging/pixel_buffers.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace imaging {
namespace {

using vips::VImage;

constexpr int VIPS_STRIP_ROWS = 256;

// Collects the source rows of a photo into its reduced (or, at the same size, untouched) pixels.
struct PixelSink {
    int src_w, src_h, dst_w, dst_h, channels;
    std::unique_ptr<RowReducer> reducer;
    std::vector<std::uint8_t> pixels;  // used when the size does not change
    int rows = 0;

    PixelSink(int sw, int sh, int dw, int dh, int ch) : src_w(sw), src_h(sh), dst_w(dw), dst_h(dh), channels(ch)
    {
        if (dw == sw && dh == sh)
            pixels = take_buffer(static_cast<std::size_t>(sw) * sh * ch);
        else
            reducer = std::make_unique<RowReducer>(sw, sh, dw, dh, ch);
    }
    // Where a decoder may put the next row, so that it lands in place without a copy.
    std::uint8_t* buffer()
    {
        if (rows >= src_h) throw std::runtime_error("more rows than the image has");
        return reducer ? reducer->row_buffer() : pixels.data() + static_cast<std::size_t>(rows) * src_w * channels;
    }
    void push(const std::uint8_t* row)
    {
        std::uint8_t* slot = buffer();
        ++rows;
        if (reducer)
            reducer->push_row(row);
        else if (row != slot)
            std::copy(row, row + static_cast<std::size_t>(src_w) * channels, slot);
    }
    // The result as RGB: greyscale JPEGs are reduced as one channel, then spread to three.
    RgbImage take()
    {
        if (rows != src_h) throw std::runtime_error("the image data ended early");
        RgbImage out{reducer ? reducer->take_output() : std::move(pixels), dst_w, dst_h};
        if (channels == 1) {
            std::vector<std::uint8_t> rgb = take_buffer(out.pixels.size() * 3);
            for (std::size_t i = 0; i < out.pixels.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = out.pixels[i];
            give_back(std::exchange(out.pixels, std::move(rgb)));
        }
        return out;
    }
};

void decode_with_vips(const VImage& image, PixelSink& sink)
{
    const vips::VRegion region = vips::VRegion::new_from_image(image);
    for (int top = 0; top < image.height(); top += VIPS_STRIP_ROWS) {
        const int rows = std::min(VIPS_STRIP_ROWS, image.height() - top);
        region.prepare(0, top, image.width(), rows);
        for (int y = top; y < top + rows; ++y) sink.push(region.addr(0, y));
    }
}

}  // namespace

RgbImage decode_reduced(OpenedPhoto photo, const ColourPlan& colour, int width, int height)
{
    const int src_w = photo.image.width(), src_h = photo.image.height();
    std::optional<PixelSink> sink;
    if (photo.kind == PhotoKind::Jpeg && photo.image.format() == VIPS_FORMAT_UCHAR &&
        (photo.image.bands() == 1 || photo.image.bands() == 3) && !colour.cmyk) {
        photo.image = VImage();  // the decoder below reads the source itself
        decode_jpeg(
            photo.source.get_source(),
            [&](const JpegShape& shape) {
                if (shape.width != src_w || shape.height != src_h) throw std::runtime_error("inconsistent JPEG header");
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

}  // namespace imaging
