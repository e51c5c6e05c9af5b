// libavcodec, loaded when the first HEIC photo needs it rather than when the program starts:
// Debian's build brings some forty more shared libraries, which would lengthen every start-up by
// a sixth for users who never convert a HEIC. Opened once through GModule, by the names its
// builds give it (libavcodec.so.59 here, avcodec-59.dll on Windows), and kept for the run.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace imaging {

// The functions of libavcodec and libavutil the HEIC decoder calls, with their own types.
struct AvcodecLibrary {
    decltype(&::avcodec_find_decoder) find_decoder;
    decltype(&::avcodec_alloc_context3) alloc_context3;
    decltype(&::avcodec_open2) open2;
    decltype(&::avcodec_free_context) free_context;
    decltype(&::avcodec_flush_buffers) flush_buffers;
    decltype(&::avcodec_send_packet) send_packet;
    decltype(&::avcodec_receive_frame) receive_frame;
    decltype(&::av_packet_alloc) packet_alloc;
    decltype(&::av_new_packet) new_packet;
    decltype(&::av_packet_free) packet_free;
    decltype(&::av_frame_alloc) frame_alloc;
    decltype(&::av_frame_free) frame_free;
    decltype(&::av_mallocz) mallocz;
    decltype(&::av_log_set_level) log_set_level;
    decltype(&::avcodec_align_dimensions2) align_dimensions2;
    decltype(&::avcodec_default_get_buffer2) default_get_buffer2;
    decltype(&::av_image_fill_linesizes) image_fill_linesizes;
    decltype(&::av_image_fill_plane_sizes) image_fill_plane_sizes;
    decltype(&::av_buffer_alloc) buffer_alloc;
    decltype(&::av_buffer_pool_init) buffer_pool_init;
    decltype(&::av_buffer_pool_get) buffer_pool_get;
    decltype(&::av_buffer_pool_uninit) buffer_pool_uninit;
};

// The library, loaded on the first call (thread-safe), or null when it cannot be loaded: the
// photos it would have decoded then go to libheif.
const AvcodecLibrary* avcodec_library();

}  // namespace imaging
