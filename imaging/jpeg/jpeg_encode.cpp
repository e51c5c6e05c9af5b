/*
 * Compresses an interleaved RGB image held in memory and writes it to a std::ostream in chunks of
 * up to 64 KiB. encode_jpeg feeds libjpeg one scanline at a time inside run_libjpeg, while the
 * destination callbacks pass each full buffer to the stream. A failed write puts its own message
 * in the error manager and jumps to the same landing point as a libjpeg error, so both arrive as
 * std::runtime_error.
 */
#include "imaging/jpeg/jpeg_encode.h"

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>

#include "imaging/jpeg/jpeg_block_store.h"
#include "imaging/jpeg/jpeg_error.h"

namespace imaging {
namespace {

constexpr std::size_t WRITE_CHUNK = 64 * 1024;

void on_message(j_common_ptr, int) {}

struct Destination {
    jpeg_destination_mgr pub;
    std::ostream* out;
    std::uint8_t* buffer;
};

void init_destination(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = WRITE_CHUNK;
}

void flush(j_compress_ptr cinfo, std::size_t n)
{
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    dest->out->write(reinterpret_cast<const char*>(dest->buffer), static_cast<std::streamsize>(n));
    if (!*dest->out) {
        auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
        std::snprintf(err->message, sizeof err->message, "write failed: %s", std::strerror(errno ? errno : EIO));
        // run_libjpeg tests only for a nonzero setjmp result, so 2 is handled just like the 1 from
        // jpeg_fail.
        std::longjmp(err->jump, 2);
    }
}

boolean empty_output_buffer(j_compress_ptr cinfo)
{
    // libjpeg expects the whole buffer to go out here, whatever free_in_buffer says at this
    // moment.
    flush(cinfo, WRITE_CHUNK);
    init_destination(cinfo);
    return TRUE;
}

void term_destination(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    // Only the used part is written: with 65000 bytes still free, that is 536.
    flush(cinfo, WRITE_CHUNK - dest->pub.free_in_buffer);
}

}  // namespace

void encode_jpeg(std::ostream& out, const std::uint8_t* rgb, int width, int height, int quality, int dpi)
{
    // Everything with a destructor lives out here, where no libjpeg error jumps over it.
    std::vector<std::uint8_t> buffer(WRITE_CHUNK);
    JpegBlockStore blocks;

    Destination dest{{nullptr, 0, init_destination, empty_output_buffer, term_destination}, &out, buffer.data()};
    jpeg_compress_struct cinfo{};
    run_libjpeg(cinfo, on_message, [&](j_compress_ptr c) {
        jpeg_create_compress(c);
        blocks.attach(c);
    }, [&] {
        cinfo.dest = &dest.pub;
        cinfo.image_width = static_cast<JDIMENSION>(width);
        cinfo.image_height = static_cast<JDIMENSION>(height);
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&cinfo);  // YCbCr, 2x2 luma sampling (4:2:0), sequential
        jpeg_set_quality(&cinfo, quality, TRUE);
        // Optimised tables need a statistics pass first, so libjpeg keeps the whole image's
        // coefficients in memory and emits the scan in jpeg_finish_compress.
        cinfo.optimize_coding = TRUE;
        cinfo.write_JFIF_header = TRUE;
        cinfo.write_Adobe_marker = FALSE;
        cinfo.density_unit = 1;  // dots per inch
        cinfo.X_density = static_cast<UINT16>(dpi);
        cinfo.Y_density = static_cast<UINT16>(dpi);

        jpeg_start_compress(&cinfo, TRUE);
        const std::size_t stride = static_cast<std::size_t>(width) * 3;
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW row[1] = {const_cast<JSAMPLE*>(rgb + cinfo.next_scanline * stride)};
            jpeg_write_scanlines(&cinfo, row, 1);
        }
        jpeg_finish_compress(&cinfo);
    });
}

}  // namespace imaging
