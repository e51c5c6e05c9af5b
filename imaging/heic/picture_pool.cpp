#include "imaging/heic/picture_pool.h"

#include "imaging/heic/avcodec_library.h"

#include <cstddef>
#include <mutex>

namespace imaging {
namespace {

const AvcodecLibrary& av() { return *avcodec_library(); }

// Beyond each plane, as libavcodec's own pool leaves: its SIMD may read a little past the end.
constexpr int PLANE_PADDING = 16 + 64 - 1;

// One pool per plane, for pictures of one format and size (all the tiles of a photo).
struct PicturePool {
    std::mutex mutex;  // frame threads call get_buffer2 one at a time; this costs nothing more
    int format = -1, width = 0, height = 0;
    int linesize[4] = {};
    AVBufferPool* planes[4] = {};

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
        format = frame.format;
        width = frame.width;
        height = frame.height;
        return true;
    }
};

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

void free_with_picture_pool(AVCodecContext* context)
{
    auto* pool = static_cast<PicturePool*>(context->opaque);
    av().free_context(&context);  // joins the frame threads, and hands back the pictures they held
    if (!pool) return;
    pool->release();
    delete pool;
}

}  // namespace imaging
