#include "imaging/heic/picture_pool.h"

#include "imaging/heic/avcodec_library.h"

#include <libyuv/planar_functions.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace imaging {
namespace {

const AvcodecLibrary& av() { return *avcodec_library(); }

// Beyond each plane, as libavcodec's own pool leaves: its SIMD may read a little past the end.
constexpr int PLANE_PADDING = 16 + 64 - 1;

constexpr int BLOCK = 16;                      // the smallest coding tree block
constexpr std::uint16_t UNDECODED = 0xffff;  // beyond every sample of 12 bits; both its bytes alike
// Every 8-bit value is a possible sample, so an 8-bit block's mark is a run of eight that a
// decoded picture practically never holds (a chance of 2^-64 a block even for pure noise). Eight
// fit in every block: a coded width is a multiple of 8.
constexpr int MARK_8 = 8;
constexpr std::uint8_t UNDECODED_8[MARK_8] = {0x5a, 0xa5, 0x13, 0xec, 0x37, 0xc8, 0x6b, 0x94};

// One pool per plane, for pictures of one format and size (all the tiles of a photo).
struct PicturePool {
    std::mutex mutex;  // frame threads call get_buffer2 one at a time; this costs nothing more
    int format = -1, width = 0, height = 0;
    int linesize[4] = {};
    AVBufferPool* planes[4] = {};
    std::vector<std::uint8_t> row_of_marks;  // an 8-bit picture's first line of blocks, marked

    void release()
    {
        // Each pool goes once its last buffer is back, from a frame still held or not.
        for (AVBufferPool*& plane : planes)
            if (plane) av().buffer_pool_uninit(&plane);
    }

    // The planes' line sizes and sizes as libavcodec's default allocation makes them.
    bool prepare(AVCodecContext* context, const AVFrame& frame)
    {
        if (frame.format == format && frame.width == width && frame.height == height) return true;
        release();
        int w = frame.width, h = frame.height;
        int align[AV_NUM_DATA_POINTERS] = {};
        av().align_dimensions2(context, &w, &h, align);
        int lines[4] = {};
        for (bool unaligned = true; unaligned;) {
            if (av().image_fill_linesizes(lines, static_cast<AVPixelFormat>(frame.format), w) < 0) return false;
            w += w & ~(w - 1);  // the next try, if a line size is not aligned, at a wider width
            unaligned = false;
            for (int i = 0; i < 4; ++i) unaligned = unaligned || (align[i] && lines[i] % align[i]);
        }
        std::ptrdiff_t line_bytes[4];
        for (int p = 0; p < 4; ++p) line_bytes[p] = lines[p];
        std::size_t sizes[4] = {};
        if (av().image_fill_plane_sizes(sizes, static_cast<AVPixelFormat>(frame.format), h, line_bytes) < 0) return false;
        for (int p = 0; p < 4; ++p) {
            linesize[p] = lines[p];
            if (sizes[p] > 0) {
                planes[p] = av().buffer_pool_init(sizes[p] + PLANE_PADDING, av().buffer_alloc);
                if (!planes[p]) {
                    release();
                    return false;
                }
            }
        }
        row_of_marks.resize(static_cast<std::size_t>(frame.width));
        for (std::size_t i = 0; i < row_of_marks.size(); ++i)
            row_of_marks[i] = UNDECODED_8[i % MARK_8];  // each block's first eight, and its second
        format = frame.format;
        width = frame.width;
        height = frame.height;
        return true;
    }
};

// The formats of more than 8 bits a sample that the decoder gives photos in.
bool deep(int format)
{
    switch (format) {
    case AV_PIX_FMT_GRAY10:
    case AV_PIX_FMT_GRAY12:
    case AV_PIX_FMT_YUV420P10:
    case AV_PIX_FMT_YUV420P12:
    case AV_PIX_FMT_YUV422P10:
    case AV_PIX_FMT_YUV422P12:
    case AV_PIX_FMT_YUV444P10:
    case AV_PIX_FMT_YUV444P12:
    case AV_PIX_FMT_GBRP10:
    case AV_PIX_FMT_GBRP12: return true;
    default: return false;
    }
}

std::uint16_t sample(const std::uint8_t* plane, int linesize, int x, int y)
{
    return reinterpret_cast<const std::uint16_t*>(plane + static_cast<std::ptrdiff_t>(y) * linesize)[x];
}

// The marks of a picture as coded, before its conformance window crops it: its bytes set by
// libyuv, a column (or, for 8 bits, a row) of marks at a time. They are made on a frame thread
// and read once the decoder hands the picture on through synchronisation of its own, as its
// samples are; like those, they are written outside our code, where ThreadSanitizer sees no race.
void mark_blocks(const AVFrame& frame, const std::vector<std::uint8_t>& row_of_marks)
{
    const int rows = (frame.height + BLOCK - 1) / BLOCK;
    if (!deep(frame.format)) {
        libyuv::CopyPlane(row_of_marks.data(), 0, frame.data[0], BLOCK * frame.linesize[0], frame.width, rows);
        return;
    }
    for (int x = 0; x < frame.width; x += BLOCK)
        libyuv::SetPlane(frame.data[0] + 2 * static_cast<std::ptrdiff_t>(x), BLOCK * frame.linesize[0], 2, rows,
                         UNDECODED & 0xff);
}

int get_picture(AVCodecContext* context, AVFrame* frame, int flags)
{
    auto* pool = static_cast<PicturePool*>(context->opaque);
    if (!pool || context->codec_type != AVMEDIA_TYPE_VIDEO) return av().default_get_buffer2(context, frame, flags);
    std::lock_guard lock(pool->mutex);
    if (!pool->prepare(context, *frame)) return AVERROR(ENOMEM);
    for (int p = 0; p < AV_NUM_DATA_POINTERS; ++p) {
        frame->data[p] = nullptr;
        frame->linesize[p] = 0;
    }
    for (int p = 0; p < 4 && pool->planes[p]; ++p) {
        frame->buf[p] = av().buffer_pool_get(pool->planes[p]);
        if (!frame->buf[p]) return AVERROR(ENOMEM);  // libavcodec unrefs what was set
        frame->data[p] = frame->buf[p]->data;
        frame->linesize[p] = pool->linesize[p];
    }
    frame->extended_data = frame->data;
    mark_blocks(*frame, pool->row_of_marks);
    return 0;
}

}  // namespace

void use_picture_pool(AVCodecContext* context)
{
    context->opaque = new PicturePool;
    context->get_buffer2 = get_picture;
#if LIBAVCODEC_VERSION_MAJOR < 60
    // Before version 60, frame threads have the decoding thread make a custom picture for them,
    // one at a time, unless told that it may be made on theirs; from 60 on it always is.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    context->thread_safe_callbacks = 1;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
#endif
}

bool has_undecoded_blocks(const AVFrame& frame)
{
    if (!frame.buf[0] || frame.linesize[0] <= 0) return false;
    const bool wide = deep(frame.format);
    // The cropped picture's place in its buffer, which starts where the coded picture does.
    std::uint8_t* coded = frame.buf[0]->data;
    const std::ptrdiff_t offset = frame.data[0] - coded;
    if (offset < 0 || static_cast<std::size_t>(offset) >= frame.buf[0]->size) return false;
    const int top = static_cast<int>(offset / frame.linesize[0]);
    const int left = static_cast<int>(offset % frame.linesize[0] / (wide ? 2 : 1));
    const auto first = [](int from) { return (from + BLOCK - 1) / BLOCK * BLOCK; };
    for (int y = first(top); y < top + frame.height; y += BLOCK)
        for (int x = first(left); x < left + frame.width; x += BLOCK) {
            const std::uint8_t* at = coded + static_cast<std::ptrdiff_t>(y) * frame.linesize[0] + x;
            if (wide ? sample(coded, frame.linesize[0], x, y) == UNDECODED
                     : std::memcmp(at, UNDECODED_8, MARK_8) == 0)
                return true;
        }
    return false;
}

void free_with_picture_pool(AVCodecContext* context)
{
    auto* pool = static_cast<PicturePool*>(context->opaque);
    av().free_context(&context);  // joins the frame threads, and hands back the pictures they held
    if (!pool) return;
    pool->release();
    delete pool;
}

}  // namespace imaging
