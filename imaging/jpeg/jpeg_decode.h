// Row-by-row JPEG decoding with libjpeg-turbo from a libvips source. Used for plain 8-bit
// RGB and greyscale JPEGs, the bulk of all photos, so they stream straight into the
// reduction instead of passing through a whole-image buffer.
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <functional>

namespace imaging {

struct JpegShape {
    int width;
    int height;
    int channels;  // 1 (grey) or 3 (RGB)
};

// Decodes the JPEG in `source` from its start. on_header sees the shape before any pixel
// is decoded and may throw to refuse it; each row, top to bottom, is then decoded into the
// buffer that row_buffer names (at least width * channels bytes) and handed to on_row.
// Throws std::runtime_error with libjpeg's message on a damaged or truncated file, or with what a
// callback threw (a ConversionStopped as it is, decode_watch.h).
void decode_jpeg(VipsSource* source, const std::function<void(const JpegShape&)>& on_header,
                 const std::function<std::uint8_t*()>& row_buffer,
                 const std::function<void(const std::uint8_t*)>& on_row);

}  // namespace imaging
