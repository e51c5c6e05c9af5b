#include "imaging/work/pixel_buffers.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace imaging {
namespace {

// A conversion holds at most four large buffers at once (the reducer's window, its output, the
// upright copy and the encoder's coefficients); this serves a few conversions side by side.
constexpr std::size_t KEPT_BUFFERS = 16;
constexpr std::size_t KEPT_BYTES = 96u << 20;
// The allocator serves small blocks without faults already; a buffer beyond this is one of a
// rare huge photo and not worth holding on to.
constexpr std::size_t SMALLEST_KEPT = 64u << 10;
constexpr std::size_t LARGEST_KEPT = 32u << 20;

std::mutex kept_mutex;
std::vector<std::vector<std::uint8_t>> kept;

std::size_t kept_bytes()
{
    std::size_t bytes = 0;
    for (const auto& buffer : kept) bytes += buffer.capacity();
    return bytes;
}

// A fresh buffer's first `size` bytes made resident at once, before they are first written, where
// the system offers it (Linux): one call instead of a page fault for every 4 KB, which under a
// virtual machine took twice as long. A buffer mapped on its own asks for 2 MB huge pages too:
// a 12 MB one was then ready five times sooner. Freed, such a buffer goes with its mapping, so
// that no huge page is left to hold a freed block's memory.
void make_resident([[maybe_unused]] std::vector<std::uint8_t>& buffer, [[maybe_unused]] std::size_t size)
{
#if defined(__linux__)
    constexpr std::uintptr_t PAGE = 4096, HUGE_PAGE = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
#if defined(MADV_HUGEPAGE)
    if (buffer.capacity() >= OWN_MAPPING_BYTES) {
        const std::uintptr_t first = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
        const std::uintptr_t end = (start + buffer.capacity()) & ~(HUGE_PAGE - 1);
        if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
#endif
#if defined(MADV_POPULATE_WRITE)
    // Whole pages around the buffer's bytes, all in memory the process has mapped writable; a
    // small buffer most likely lies in pages the allocator has used already.
    const std::uintptr_t first = start & ~(PAGE - 1);
    if (size >= SMALLEST_KEPT) madvise(reinterpret_cast<void*>(first), start + size - first, MADV_POPULATE_WRITE);
#endif
    // Both are hints: where they are refused, the pages come as the buffer is first written.
#endif
}

}  // namespace

std::vector<std::uint8_t> take_buffer(std::size_t size)
{
    std::vector<std::uint8_t> buffer;
    {
        // The smallest kept buffer that holds `size` bytes, so the larger ones stay for larger needs.
        std::lock_guard lock(kept_mutex);
        auto best = kept.end();
        for (auto it = kept.begin(); it != kept.end(); ++it)
            if (it->capacity() >= size && (best == kept.end() || it->capacity() < best->capacity())) best = it;
        if (best != kept.end()) {
            buffer = std::move(*best);
            kept.erase(best);
        }
    }
    // A fresh buffer is reserved a sixteenth larger, its pages untouched until used: the encoder's
    // coefficients need a little more than the web copy's pixels, and so fit in the buffer those
    // were handed back in just before, instead of faulting in megabytes of fresh pages.
    if (buffer.capacity() < size) {
        buffer.reserve(size + size / 16);
        make_resident(buffer, size);
    }
    // Within the capacity this fills only the bytes beyond the previous size: no page faults.
    buffer.resize(size);
    return buffer;
}

void give_back(std::vector<std::uint8_t>&& buffer)
{
    if (buffer.capacity() < SMALLEST_KEPT || buffer.capacity() > LARGEST_KEPT) return;
    std::lock_guard lock(kept_mutex);
    kept.push_back(std::move(buffer));
    while (kept.size() > KEPT_BUFFERS || kept_bytes() > KEPT_BYTES) {
        // Drop the smallest: the next photo is most likely as large as this one.
        auto smallest = std::min_element(kept.begin(), kept.end(),
                                         [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
        kept.erase(smallest);
    }
}

void drop_kept_buffers() { drop_kept_buffers_beyond(0); }

void drop_kept_buffers_beyond(std::size_t count, std::size_t bytes)
{
    std::vector<std::vector<std::uint8_t>> dropped;  // freed outside the lock
    {
        std::lock_guard lock(kept_mutex);
        std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.capacity() > b.capacity(); });
        std::vector<std::vector<std::uint8_t>> left;
        std::size_t held = 0;
        for (auto& buffer : kept) {
            const bool keep = left.size() < count || held + buffer.capacity() <= bytes;
            if (keep) held += buffer.capacity();
            (keep ? left : dropped).push_back(std::move(buffer));
        }
        kept.swap(left);
    }
}

}  // namespace imaging
