// Picture buffers for libavcodec's HEVC decoder that are not zeroed. Its own buffers are filled
// with zeros as they are made, and with frame threads that happens while a tile's decoding is
// set up, before the next tile may start: on a fresh decoder, a camera's tiles of 12 MB each
// were decoded one after another, each waiting for its buffer's page faults. The decoder
// writes every sample of a whole picture, so the zeros were never seen.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace imaging {

// Makes `context` take its pictures from a pool of its own; call before avcodec_open2. The pool
// lives as long as the context: free the context with free_with_picture_pool.
void use_picture_pool(AVCodecContext* context);
void free_with_picture_pool(AVCodecContext* context);

// Where damaged data end a picture's slices early, the decoder leaves the rest of it as the
// pool's buffer held it, which may be part of an earlier photo. So a buffer is handed out with a
// mark in each 16x16 block (the smallest coding tree block), in its first luma samples: for a
// deep picture (more than 8 bits a sample, in 16-bit words) a value no decoded sample has (all
// ones), for an 8-bit one a run of eight that a decoded picture practically never holds.
// Whether one is left in the decoded `frame` says whether part of it was never decoded.
bool has_undecoded_blocks(const AVFrame& frame);

}  // namespace imaging
