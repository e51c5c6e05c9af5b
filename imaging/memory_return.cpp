#include "imaging/memory_return.h"

#include "imaging/colour/colour.h"
#include "imaging/heic/heic_decode.h"
#include "imaging/work/pixel_buffers.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>  // defines __GLIBC__ where it applies
#if defined(_WIN32) || defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__GLIBC__)
#include <atomic>
#include <cstdio>
#include <unistd.h>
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
    // shrink. The pixel buffers and decoders kept for the next photo do not pay for it: within
    // a batch, no block of 4 MB or more is mapped again for every photo.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(OWN_MAPPING_BYTES));
#endif
}

namespace {

// The pixel buffers kept from one batch for the next: a photo's first buffers cost a page fault
// for every 4 KB, a third of a phone photo's time in a batch of one. This holds the buffers of a
// few conversions of a 12 MP photo, or of one of a larger photo.
constexpr std::size_t RESERVE_BYTES = 32u << 20;

// A thread with no photo left keeps this many buffers for each conversion still running: each
// takes at most a couple more (the upright copy, the encoder's coefficients).
constexpr std::size_t BUFFERS_PER_RUNNING = 2;

#if defined(__GLIBC__)
// The allocator's free memory goes back once the process holds this much more than just after it
// last went back at rest. Giving it all back after every batch cost a batch of one phone photo a
// tenth of its time in page faults, for under a megabyte returned; large photos leave far more.
constexpr long ALLOWANCE_BYTES = 24l << 20;
std::atomic<long> settled_bytes{-1};  // resident then; -1 before the first time

long resident_bytes()
{
    long size = 0, resident = -1;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = -1;
        std::fclose(statm);
    }
    return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE);
}
#endif

// What the allocator holds free goes back to the system, but on glibc only once the process holds
// more than the allowance above its size at rest; `at_rest` when no conversion runs, so that what
// a running one holds never counts as that size.
void trim_allocator([[maybe_unused]] bool at_rest)
{
#if defined(_WIN32)
    // The C runtime's heap is the process heap: this coalesces and decommits its free blocks.
    _heapmin();
#elif defined(__GLIBC__)
    const long held = resident_bytes(), settled = settled_bytes.load();
    if (held >= 0 && settled >= 0 && held <= settled + ALLOWANCE_BYTES) {
        if (at_rest && held < settled) settled_bytes = held;
        return;
    }
    // glibc returns freed blocks to the system only from the top of each arena, and blocks
    // below its mmap threshold come from the arenas: without this, the decoders' freed frames
    // and planes stay resident.
    malloc_trim(0);
    if (at_rest) settled_bytes = resident_bytes();
#endif
}

}  // namespace

void give_surplus_back(int running)
{
    drop_kept_decoders();
    drop_kept_buffers_beyond(BUFFERS_PER_RUNNING * static_cast<std::size_t>(std::max(0, running)), RESERVE_BYTES);
    // Beside the last conversion, which it holds up little: the batch's end then has only that
    // one's memory left to return (half the 20 ms it took for a batch of phone photos).
    if (running == 1) trim_allocator(false);
}

void give_memory_back()
{
    drop_kept_buffers_beyond(0, RESERVE_BYTES);
    drop_kept_decoders();
    drop_kept_transforms();
    trim_allocator(true);
}

}  // namespace imaging
