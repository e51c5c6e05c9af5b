/*
 * Pulls compressed bytes from a libvips source through a libjpeg source manager and hands out
 * decoded rows one at a time through caller callbacks. decode_jpeg reads the header, passes the
 * shape to on_header, then alternates row_buffer, one scanline and on_row until the image ends.
 * Errors leave by two routes: libjpeg's own jump to run_libjpeg, while exceptions from callbacks
 * are caught, kept in locals outside the libjpeg scope and thrown again once the decompressor is
 * destroyed.
 */
#include "imaging/jpeg/jpeg_decode.h"

#include "imaging/work/decode_watch.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "imaging/jpeg/jpeg_error.h"
#include <jerror.h>

namespace imaging {
namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;

// Warnings that mean the pixels are not all there: libjpeg would fill the gap with grey and
// carry on, so a partly grey copy would be reported as written. These fail the decode.
void on_message(j_common_ptr cinfo, int level)
{
    // libjpeg passes -1 for a warning and 0 or more for trace output, so trace messages are
    // dropped here.
    if (level >= 0) return;
    switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
        jpeg_fail(cinfo);
    default:
        break;
    }
}

// pub must stay the first member: libjpeg holds only a jpeg_source_mgr pointer, which the
// callbacks cast back to SourceManager.
struct SourceManager {
    jpeg_source_mgr pub;
    VipsSource* source;
    std::uint8_t* buffer;
};

void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr cinfo)
{
    static const JOCTET fake_eoi[2] = {0xFF, JPEG_EOI};
    auto* src = reinterpret_cast<SourceManager*>(cinfo->src);
    const gint64 got = vips_source_read(src->source, src->buffer, READ_CHUNK);
    if (got < 0) ERREXIT(cinfo, JERR_FILE_READ);
    if (got == 0) {
        // on_message answers this warning with a jump out of the decode, so a truncated file fails
        // here.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        src->pub.next_input_byte = fake_eoi;
        src->pub.bytes_in_buffer = 2;
    } else {
        src->pub.next_input_byte = src->buffer;
        src->pub.bytes_in_buffer = static_cast<std::size_t>(got);
    }
    return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count)
{
    auto* src = reinterpret_cast<SourceManager*>(cinfo->src);
    // A skip may span chunks: with 100 bytes left and a count of 300, the loop drops the 100,
    // refills and goes on with 200.
    while (count > static_cast<long>(src->pub.bytes_in_buffer)) {
        count -= static_cast<long>(src->pub.bytes_in_buffer);
        fill_input_buffer(cinfo);
    }
    if (count > 0) {
        src->pub.next_input_byte += count;
        src->pub.bytes_in_buffer -= static_cast<std::size_t>(count);
    }
}

}  // namespace

void decode_jpeg(VipsSource* source, const std::function<void(const JpegShape&)>& on_header,
                 const std::function<std::uint8_t*()>& row_buffer,
                 const std::function<void(const std::uint8_t*)>& on_row)
{
    if (vips_source_rewind(source) != 0) throw std::runtime_error("unable to rewind the input");

    // Everything with a destructor lives out here, where no libjpeg error jumps over it.
    std::vector<std::uint8_t> input(READ_CHUNK);
    std::string failure;
    std::exception_ptr stopped;  // a stop is passed on as it is, not as a failure's text

    // Starting with zero bytes available makes libjpeg call fill_input_buffer on its first read.
    SourceManager src{{nullptr, 0, init_source, fill_input_buffer, skip_input_data, jpeg_resync_to_restart, term_source},
                      source, input.data()};
    jpeg_decompress_struct cinfo{};
    bool ok = true;
    run_libjpeg(cinfo, on_message, [](j_decompress_ptr c) { jpeg_create_decompress(c); }, [&] {
        cinfo.src = &src.pub;
        jpeg_read_header(&cinfo, TRUE);
        const int channels = cinfo.num_components == 1 ? 1 : 3;
        // Other layouts, such as four-component CMYK, fail before on_header is called.
        if (cinfo.num_components != 1 && cinfo.num_components != 3) ERREXIT(&cinfo, JERR_BAD_J_COLORSPACE);
        cinfo.out_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;

        // Callbacks may throw; nothing of theirs may unwind through libjpeg's frames.
        auto call = [&](auto&& f) {
            try {
                f();
                return true;
            } catch (const ConversionStopped&) {
                stopped = std::current_exception();
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
                failure = "unknown failure";
            }
            return false;
        };
        const JpegShape shape{static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height), channels};
        ok = call([&] { on_header(shape); });
        if (!ok) return;
        jpeg_start_decompress(&cinfo);
        JSAMPROW rows[1] = {nullptr};
        while (ok && cinfo.output_scanline < cinfo.output_height) {
            ok = call([&] { rows[0] = row_buffer(); });
            if (!ok) break;
            jpeg_read_scanlines(&cinfo, rows, 1);
            ok = call([&] { on_row(rows[0]); });
        }
        // libjpeg treats finishing before the last row as an error, so after an early stop only
        // the destroy in run_libjpeg cleans up.
        if (ok) jpeg_finish_decompress(&cinfo);
    });
    // This test comes first because a stop also leaves ok false, with failure empty.
    if (stopped) std::rethrow_exception(stopped);
    if (!ok) throw std::runtime_error(failure);
}

}  // namespace imaging
