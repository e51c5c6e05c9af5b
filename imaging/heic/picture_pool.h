// Picture buffers for libavcodec's HEVC decoder that are not zeroed. Its own buffers are filled
// with zeros as they are made, and with frame threads that happens while a tile's decoding is
// set up, before the next tile may start: on a fresh decoder, a camera's tiles of 12 MB each
// were decoded one after another, each waiting for its buffer's page faults. The decoder
// writes every sample it hands out, so the zeros were never seen.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace imaging {

// Makes `context` take its pictures from a pool of its own; call before avcodec_open2. The pool
// lives as long as the context: free the context with free_with_picture_pool.
void use_picture_pool(AVCodecContext* context);
void free_with_picture_pool(AVCodecContext* context);

}  // namespace imaging
