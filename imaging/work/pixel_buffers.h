// Large pixel buffers kept for the next photo. A batch converts photo after photo, and a fresh
// buffer of megabytes costs a page fault for every page and a zero fill each time: that was a
// fifth of the time of a typical JPEG. A few buffers are kept for the whole process, shared by
// the threads that convert, within a bound on count and bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imaging {

// Blocks of this size and more the C allocator maps on their own, returned to the system as they
// are freed (memory_return.cpp sets glibc so); a fresh pixel buffer that large asks for huge pages.
constexpr std::size_t OWN_MAPPING_BYTES = std::size_t{4} << 20;

// A buffer of `size` bytes whose contents are unspecified.
std::vector<std::uint8_t> take_buffer(std::size_t size);

// Hands a buffer back for a later take_buffer.
void give_back(std::vector<std::uint8_t>&& buffer);

// Frees every kept buffer.
void drop_kept_buffers();

// Frees the kept buffers beyond the `count` largest (what the conversions still running may
// take) and, of the others, those that do not fit with them in `bytes` (a reserve for the next
// photos), the largest first kept.
void drop_kept_buffers_beyond(std::size_t count, std::size_t bytes = 0);

}  // namespace imaging
