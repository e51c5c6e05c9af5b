#include "imaging/pixel_buffers.h"

#include <algorithm>
#include <utility>

namespace imaging {
namespace {

// A conversion holds at most three large buffers at once (the reducer's window, its output and
// the upright copy); keeping that many serves the next photo of a similar size entirely.
constexpr std::size_t KEPT_BUFFERS = 3;
// Not worth keeping: the allocator serves small blocks without faults already.
constexpr std::size_t SMALLEST_KEPT = 64 * 1024;

thread_local std::vector<std::vector<std::uint8_t>> kept;

}  // namespace

std::vector<std::uint8_t> take_buffer(std::size_t size)
{
    // The smallest kept buffer that holds `size` bytes, so the larger ones stay for larger needs.
    auto best = kept.end();
    for (auto it = kept.begin(); it != kept.end(); ++it)
        if (it->capacity() >= size && (best == kept.end() || it->capacity() < best->capacity())) best = it;
    std::vector<std::uint8_t> buffer;
    if (best != kept.end()) {
        buffer = std::move(*best);
        kept.erase(best);
    }
    // Within the capacity this fills only the bytes beyond the previous size: no page faults.
    buffer.resize(size);
    return buffer;
}

void give_back(std::vector<std::uint8_t>&& buffer)
{
    if (buffer.capacity() < SMALLEST_KEPT) return;
    kept.push_back(std::move(buffer));
    if (kept.size() > KEPT_BUFFERS) {
        // Drop the smallest: the next photo is most likely as large as this one.
        auto smallest = std::min_element(kept.begin(), kept.end(),
                                         [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
        kept.erase(smallest);
    }
}

}  // namespace imaging
