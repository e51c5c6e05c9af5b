#include "imaging/startup.h"

#include "imaging/memory_return.h"

#include <glib.h>
#include <vips/vips.h>

#include <mutex>

namespace {

// The program has no console output of its own: damaged EXIF, a module whose library is
// missing and similar notices from libvips and GLib are dropped rather than printed.
GLogWriterOutput drop_log_message(GLogLevelFlags, const GLogField*, gsize, gpointer)
{
    return G_LOG_WRITER_HANDLED;
}

void drop_classic_log_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

}  // namespace

void enable_heif()
{
    static std::once_flag once;
    std::call_once(once, [] {
        imaging::keep_freed_memory_returnable();
        g_log_set_writer_func(drop_log_message, nullptr, nullptr);
        g_log_set_default_handler(drop_classic_log_message, nullptr);

        // Loads libvips' modules; the HEIF one brings libheif in when that library exists.
        // A failure here leaves every format unreadable, which conversions then report.
        if (VIPS_INIT("kestrova") != 0) return;

        // Cached operations would hand back the old pixels of a photo edited between batches.
        vips_cache_set_max(0);
        // Formats are recognised by content, so any picked file could otherwise reach the
        // PDF, SVG, ImageMagick or MATLAB loaders.
        vips_block_untrusted_set(TRUE);
        // A batch converts whole photos side by side, one per core; within a conversion, pixels
        // are pulled on the converting thread, so libvips' own workers would only compete.
        vips_concurrency_set(1);
    });
}

void end_conversion_thread() { vips_thread_shutdown(); }
