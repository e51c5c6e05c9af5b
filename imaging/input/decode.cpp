#include "imaging/input/decode.h"

#include "imaging/colour/heif_colour.h"
#include "imaging/common/turns.h"
#include "imaging/jpeg/jpeg_decode.h"
#include "imaging/resample/pixel_sink.h"
#include "imaging/resample/row_pipe.h"
#include "imaging/work/decode_watch.h"
#include "imaging/work/spare_threads.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace imaging {
namespace {

using vips::VImage;

constexpr int VIPS_STRIP_ROWS = 256;
// A JPEG's rows decoded between two looks for a lent thread, and the fewest left to decode that
// are worth handing their reduction to it.
constexpr int ROWS_BETWEEN_LOOKS = 16;
constexpr int FEWEST_LENT_ROWS = 256;

// Between strips, where a conversion may stop.
void check(const DecodeWatch* watch)
{
    if (watch) watch->check();
}

void decode_with_vips(const VImage& image, PixelSink& sink, const DecodeWatch* watch)
{
    const vips::VRegion region = vips::VRegion::new_from_image(image);
    for (int top = 0; top < image.height(); top += VIPS_STRIP_ROWS) {
        check(watch);
        const int rows = std::min(VIPS_STRIP_ROWS, image.height() - top);
        region.prepare(0, top, image.width(), rows);
        for (int y = top; y < top + rows; ++y) sink.push(region.addr(0, y));
    }
}

// libheif's RGB through the mapping. libvips hands a deep picture's values shifted up to fill
// 16 bits (a 10-bit 1023 as 65472): they are brought back to their depth and scaled so that
// 65535 is the signal's 1.0, as SdrMapping takes them; 8-bit values likewise.
void decode_mapped_with_vips(vips::VImage image, const SdrMapping& mapping, PixelSink& sink, const DecodeWatch* watch)
{
    if (image.bands() > 3) image = image.extract_band(0, VImage::option()->set("n", 3));
    if (image.bands() != 3 || (image.format() != VIPS_FORMAT_USHORT && image.format() != VIPS_FORMAT_UCHAR))
        throw std::runtime_error("cannot convert this image to RGB");
    const bool deep = image.format() == VIPS_FORMAT_USHORT;
    int bits = deep ? 16 : 8;
    if (deep && image.get_typeof("heif-bitdepth") != 0) bits = std::clamp(image.get_int("heif-bitdepth"), 9, 16);
    const int top = (1 << bits) - 1;
    std::vector<std::uint16_t> scaled(static_cast<std::size_t>(top) + 1);
    for (int v = 0; v <= top; ++v) scaled[static_cast<std::size_t>(v)] = static_cast<std::uint16_t>((v * 65535LL + top / 2) / top);
    const int width = image.width();
    std::vector<std::uint16_t> line(static_cast<std::size_t>(width) * 3);
    const vips::VRegion region = vips::VRegion::new_from_image(image);
    for (int row = 0; row < image.height(); row += VIPS_STRIP_ROWS) {
        check(watch);
        const int rows = std::min(VIPS_STRIP_ROWS, image.height() - row);
        region.prepare(0, row, width, rows);
        for (int y = row; y < row + rows; ++y) {
            if (deep) {
                const auto* samples = reinterpret_cast<const std::uint16_t*>(region.addr(0, y));
                for (std::size_t i = 0; i < line.size(); ++i) line[i] = scaled[samples[i] >> (16 - bits)];
            } else {
                const std::uint8_t* samples = region.addr(0, y);
                for (std::size_t i = 0; i < line.size(); ++i) line[i] = scaled[samples[i]];
            }
            std::uint8_t* out = sink.buffer();
            mapping.map(line.data(), out, width);
            sink.push(out);
        }
    }
}

}  // namespace

RgbImage decode_reduced(OpenedPhoto photo, const ColourPlan& colour, int width, int height, SpareThreads* spare,
                        const DecodeWatch* watch)
{
    const int src_w = photo.image.width(), src_h = photo.image.height();
    std::optional<PixelSink> sink;
    if (photo.kind == PhotoKind::Jpeg && photo.image.format() == VIPS_FORMAT_UCHAR &&
        (photo.image.bands() == 1 || photo.image.bands() == 3) && !colour.cmyk) {
        photo.image = VImage();  // the decoder below reads the source itself
        // Once the batch lends a thread, it reduces the rows that this one goes on decoding.
        // Declared in this order: the lent thread is waited for before the pipe goes, and the
        // pipe is closed first.
        std::optional<RowPipe> pipe;
        std::optional<HandedTasks> lent;
        struct ClosePipe {
            std::optional<RowPipe>& pipe;
            ~ClosePipe()
            {
                if (pipe) pipe->close();  // however the decoding ends, the reducing side ends too
            }
        } close_pipe{pipe};
        const bool reducing = width < src_w || height < src_h;
        int rows = 0, channels = 0;
        decode_jpeg(
            photo.source.get_source(),
            [&](const JpegShape& shape) {
                if (shape.width != src_w || shape.height != src_h) throw std::runtime_error("inconsistent JPEG header");
                sink.emplace(src_w, src_h, width, height, shape.channels, watch);
                channels = shape.channels;
                if (spare && reducing) lent.emplace(*spare);
            },
            [&] { return pipe ? pipe->slot() : sink->buffer(); },
            [&](const std::uint8_t* row) {
                check(watch);  // on this thread, which the rows come from, not on one lent to it
                if (pipe) return pipe->commit();
                sink->push(row);
                if (lent && ++rows % ROWS_BETWEEN_LOOKS == 0 && src_h - rows >= FEWEST_LENT_ROWS && lent->waiting() > 0) {
                    pipe.emplace(static_cast<std::size_t>(src_w) * channels);
                    if (!lent->hand([&] { pipe->drain([&](const std::uint8_t* piped) { sink->push(piped); }); }))
                        pipe.reset();
                }
            });
        if (pipe) pipe->close();
        if (lent) lent->wait();
    } else if (colour.sdr) {
        const VImage image = std::move(photo.image);
        photo.image = VImage();
        sink.emplace(src_w, src_h, width, height, 3, watch);
        decode_mapped_with_vips(image, *colour.sdr, *sink, watch);
    } else {
        const VImage rgb = to_rgb8(std::move(photo.image), colour);
        photo.image = VImage();
        sink.emplace(src_w, src_h, width, height, 3, watch);
        decode_with_vips(rgb, *sink, watch);
    }
    return sink->take();
}

std::optional<SdrMapping> libheif_sdr_mapping(const OpenedPhoto& photo)
{
    if (photo.kind != PhotoKind::Heif) return std::nullopt;
    return libheif_mapping(heif_colour(photo.source.get_source()), photo.image.get_typeof(VIPS_META_ICC_NAME) != 0);
}

std::optional<HeicLayout> own_heic_layout(const OpenedPhoto& photo)
{
    if (photo.kind != PhotoKind::Heif) return std::nullopt;
    std::optional<HeicLayout> layout = heic_layout(photo.source.get_source());
    if (!layout) return std::nullopt;
    const bool turned = swaps_axes(layout->orientation);
    if ((turned ? layout->crop.height : layout->crop.width) != photo.image.width() ||
        (turned ? layout->crop.width : layout->crop.height) != photo.image.height())
        return std::nullopt;
    return layout;
}

}  // namespace imaging
