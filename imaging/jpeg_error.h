// libjpeg error handling shared by the decoder and the encoder: a fatal libjpeg error jumps
// back to the setjmp of the call that started the work, with the formatted message kept.
#pragma once

#include <csetjmp>
#include <cstdio>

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

// Points `cinfo_err` at `manager`, with fatal errors going to jpeg_fail and warnings to
// `on_message`. The caller then sets the jump with setjmp(manager.jump).
inline jpeg_error_mgr* install_jpeg_errors(JpegErrorManager& manager, void (*on_message)(j_common_ptr, int))
{
    jpeg_error_mgr* err = jpeg_std_error(&manager.pub);
    err->error_exit = jpeg_fail;
    err->emit_message = on_message;
    return err;
}

}  // namespace imaging
