#include "imaging/memory_return.h"

#include "imaging/colour.h"
#include "imaging/heic/heic_decode.h"
#include "imaging/pixel_buffers.h"

#include <algorithm>
#include <cstdlib>  // defines __GLIBC__ where it applies
#if defined(_WIN32) || defined(__GLIBC__)
#include <malloc.h>
#endif

namespace imaging {

void keep_freed_memory_returnable()
{
#if defined(__GLIBC__)
    // glibc raises its mmap threshold to 32 MB as large blocks are freed, and with it the size a
    // thread's arena may keep free at its top before giving it back, to 64 MB; malloc_trim
    // trims no arena but the main thread's at the top. Eight converting threads then held
    // hundreds of megabytes of decoders' planes after a batch. A fixed threshold keeps blocks
    // of 4 MB and more mapped on their own, returned when freed, and arenas trimmed as they
    // shrink. The pixel buffers kept for the next photo do not pay for it.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
}

namespace {

// What the allocator holds free goes back to the system.
void trim_allocator()
{
#if defined(_WIN32)
    // The C runtime's heap is the process heap: this coalesces and decommits its free blocks.
    _heapmin();
#elif defined(__GLIBC__)
    // glibc returns freed blocks to the system only from the top of each arena, and blocks
    // below its mmap threshold (which rises to 32 MB as large blocks are freed) come from the
    // arenas: without this, the decoders' freed frames and planes stay resident.
    malloc_trim(0);
#endif
}

}  // namespace

void give_surplus_back(int running)
{
    drop_kept_decoders();
    drop_kept_buffers_beyond(2 * static_cast<std::size_t>(std::max(0, running)));
    // Beside the last conversion, which it holds up little: the batch's end then has only that
    // one's memory left to return (half the 20 ms it took for a batch of phone photos).
    if (running == 1) trim_allocator();
}

void give_memory_back()
{
    drop_kept_buffers();
    drop_kept_decoders();
    drop_kept_transforms();
    trim_allocator();
}

}  // namespace imaging
