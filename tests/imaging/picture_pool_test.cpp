// The HEVC decoder's pictures from the program's own pool: libavcodec's SIMD reads a little past
// the end of a plane, so each plane's buffer must reach as far as libavcodec's own allocation
// makes it. A plane that ends short is never seen by the sanitizers (libavcodec is not
// instrumented), and a Release build may crash where a large plane ends near a page's end.
#include "imaging/heic/avcodec_library.h"
#include "imaging/heic/picture_pool.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>

namespace {

TEST(PicturePool, PlanesReachAsFarAsLibavcodecsOwn)
{
    const imaging::AvcodecLibrary* av = imaging::avcodec_library();
    if (!av) GTEST_SKIP() << "libavcodec cannot be loaded here";
    const AVCodec* codec = av->find_decoder(AV_CODEC_ID_HEVC);
    AVCodecContext* context = av->alloc_context3(codec);
    ASSERT_NE(context, nullptr);
    imaging::use_picture_pool(context);
    ASSERT_EQ(av->open2(context, codec, nullptr), 0);  // libavcodec's own pool lives in the open context
    // Every format the decoder gives photos in, at a tile's size, an odd size, and one whose
    // planes are 4 MB and more (each in a mapping of its own).
    const AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_GRAY8,
                                     AV_PIX_FMT_GRAY10, AV_PIX_FMT_YUV420P10, AV_PIX_FMT_YUV422P10,
                                     AV_PIX_FMT_YUV444P12, AV_PIX_FMT_GBRP10};
    const std::pair<int, int> sizes[] = {{512, 512}, {127, 95}, {2048, 2048}};
    for (const AVPixelFormat format : formats) {
        for (const auto& [width, height] : sizes) {
            SCOPED_TRACE(std::to_string(format) + " at " + std::to_string(width) + "x" + std::to_string(height));
            context->pix_fmt = format;  // what the decoder sets before it asks for a picture
            AVFrame* ours = av->frame_alloc();
            AVFrame* theirs = av->frame_alloc();
            for (AVFrame* f : {ours, theirs}) {
                f->format = format;
                f->width = width;
                f->height = height;
            }
            ASSERT_EQ(context->get_buffer2(context, ours, 0), 0);
            ASSERT_EQ(av->default_get_buffer2(context, theirs, 0), 0);
            // The rows the decoder may write: the aligned height.
            int w = width, h = height;
            int align[AV_NUM_DATA_POINTERS] = {};
            av->align_dimensions2(context, &w, &h, align);
            std::ptrdiff_t lines[4] = {};
            for (int p = 0; p < 4; ++p) lines[p] = ours->linesize[p];
            std::size_t plane_bytes[4] = {};
            ASSERT_GE(av->image_fill_plane_sizes(plane_bytes, format, h, lines), 0);
            for (int p = 0; p < 4 && theirs->buf[p]; ++p) {
                ASSERT_NE(ours->buf[p], nullptr) << "plane " << p;
                EXPECT_EQ(ours->linesize[p], theirs->linesize[p]) << "plane " << p;
                EXPECT_GE(ours->buf[p]->size, theirs->buf[p]->size) << "plane " << p;
                EXPECT_GE(ours->buf[p]->size, plane_bytes[p] + AV_INPUT_BUFFER_PADDING_SIZE) << "plane " << p;
            }
            av->frame_free(&ours);
            av->frame_free(&theirs);
        }
    }
    imaging::free_with_picture_pool(context);
}

}  // namespace
