// Large pixel buffers kept for the next photo. A batch converts photo after photo, and a fresh
// buffer of megabytes costs a page fault for every page and a zero fill each time: that was a
// fifth of the time of a typical JPEG. A few buffers are kept for the whole process, shared by
// the threads that convert, within a bound on count and bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imaging {

// A buffer of `size` bytes whose contents are unspecified.
std::vector<std::uint8_t> take_buffer(std::size_t size);

// Hands a buffer back for a later take_buffer.
void give_back(std::vector<std::uint8_t>&& buffer);

// Frees every kept buffer: once a batch is over, the next photo may be hours away.
void drop_kept_buffers();

// Frees the kept buffers beyond the `count` largest: what the conversions still running may take.
void drop_kept_buffers_beyond(std::size_t count);

}  // namespace imaging
