#include "imaging/heic/avcodec_library.h"

#include <gmodule.h>

#include <mutex>
#include <string>

namespace imaging {
namespace {

// The file names of the libraries whose headers this was built with: the major version is the
// ABI, and a library of another one must not be taken for it.
std::string library_name(const char* name, int major)
{
#if defined(_WIN32)
    return std::string(name) + "-" + std::to_string(major) + ".dll";
#elif defined(__APPLE__)
    return "lib" + std::string(name) + "." + std::to_string(major) + ".dylib";
#else
    return "lib" + std::string(name) + ".so." + std::to_string(major);
#endif
}

GModule* open_library(const char* name, int major)
{
    return g_module_open(library_name(name, major).c_str(), static_cast<GModuleFlags>(G_MODULE_BIND_LOCAL));
}

template <typename Function>
bool find(GModule* module, const char* symbol, Function& function)
{
    gpointer address = nullptr;
    if (!g_module_symbol(module, symbol, &address) || !address) return false;
    function = reinterpret_cast<Function>(address);
    return true;
}

bool load(AvcodecLibrary& l)
{
    // Each library by its own handle: on Windows a DLL's functions are found only in that DLL.
    GModule* avutil = open_library("avutil", LIBAVUTIL_VERSION_MAJOR);
    GModule* avcodec = avutil ? open_library("avcodec", LIBAVCODEC_VERSION_MAJOR) : nullptr;
    if (!avcodec) return false;  // both stay loaded for the run, like a linked library
    return find(avcodec, "avcodec_find_decoder", l.find_decoder) &&
           find(avcodec, "avcodec_alloc_context3", l.alloc_context3) && find(avcodec, "avcodec_open2", l.open2) &&
           find(avcodec, "avcodec_free_context", l.free_context) &&
           find(avcodec, "avcodec_flush_buffers", l.flush_buffers) &&
           find(avcodec, "avcodec_send_packet", l.send_packet) &&
           find(avcodec, "avcodec_receive_frame", l.receive_frame) &&
           find(avcodec, "av_packet_alloc", l.packet_alloc) && find(avcodec, "av_new_packet", l.new_packet) &&
           find(avcodec, "av_packet_free", l.packet_free) && find(avutil, "av_frame_alloc", l.frame_alloc) &&
           find(avutil, "av_frame_free", l.frame_free) && find(avutil, "av_mallocz", l.mallocz) &&
           find(avutil, "av_log_set_level", l.log_set_level) &&
           find(avcodec, "avcodec_align_dimensions2", l.align_dimensions2) &&
           find(avcodec, "avcodec_default_get_buffer2", l.default_get_buffer2) &&
           find(avutil, "av_image_fill_linesizes", l.image_fill_linesizes) &&
           find(avutil, "av_image_fill_plane_sizes", l.image_fill_plane_sizes) &&
           find(avutil, "av_buffer_alloc", l.buffer_alloc) && find(avutil, "av_buffer_pool_init", l.buffer_pool_init) &&
           find(avutil, "av_buffer_pool_get", l.buffer_pool_get) &&
           find(avutil, "av_buffer_pool_uninit", l.buffer_pool_uninit);
}

}  // namespace

const AvcodecLibrary* avcodec_library()
{
    static AvcodecLibrary library;
    static const AvcodecLibrary* loaded = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        if (!load(library)) return;
        // libavcodec reports damaged streams on stderr; the program has no console output.
        library.log_set_level(AV_LOG_QUIET);
        loaded = &library;
    });
    return loaded;
}

}  // namespace imaging
