// libjpeg error handling shared by the decoder and the encoder: a fatal libjpeg error jumps
// back to where the work started, with the formatted message kept.
#pragma once

#include <csetjmp>
#include <cstdio>
#include <stdexcept>

#include <jpeglib.h>

namespace imaging {

struct JpegErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] inline void jpeg_fail(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Runs `work` on the libjpeg object `cinfo` (a compress or decompress struct) between `create`
// and its destruction, with warnings going to `on_message` and fatal errors thrown as
// std::runtime_error with libjpeg's message. A fatal error jumps from inside libjpeg straight
// back here, over `work`'s frames: nothing in them may need a destructor.
template <typename Info, typename Create, typename Work>
void run_libjpeg(Info& cinfo, void (*on_message)(j_common_ptr, int), Create create, Work work)
{
    JpegErrorManager err{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpeg_fail;
    err.pub.emit_message = on_message;
    if (setjmp(err.jump)) {
        jpeg_destroy(reinterpret_cast<j_common_ptr>(&cinfo));
        throw std::runtime_error(err.message);
    }
    create(&cinfo);
    work();
    jpeg_destroy(reinterpret_cast<j_common_ptr>(&cinfo));
}

}  // namespace imaging
