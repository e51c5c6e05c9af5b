/*
 * Passes rows between two threads through a ring whose counters one mutex guards. The decoder
 * repeats slot(), fill and commit(), then ends with close(), while drain() on the other thread
 * hands rows out in batches. committed_ and taken_ only grow, so their difference is the number of
 * rows waiting.
 */
#include "imaging/resample/row_pipe.h"

#include "imaging/work/pixel_buffers.h"

#include <stdexcept>
#include <utility>

namespace imaging {

RowPipe::RowPipe(std::size_t row_bytes) : row_bytes_(row_bytes), ring_(take_buffer(ROWS * row_bytes)) {}

RowPipe::~RowPipe() { give_back(std::move(ring_)); }

std::uint8_t* RowPipe::slot()
{
    std::unique_lock lock(mutex_);
    // With 70 committed and 6 taken all 64 slots are in use, so row 70, which reuses slot 6, has
    // to wait.
    emptied_.wait(lock, [&] { return failed_ || committed_ - taken_ < ROWS; });
    if (failed_) throw std::runtime_error("the reduction failed");
    return row(committed_);
}

void RowPipe::commit()
{
    bool enough;
    {
        std::lock_guard lock(mutex_);
        // Fewer than BATCH rows wake nobody; close() lets drain() take such a remainder.
        enough = ++committed_ - taken_ >= BATCH;
    }
    if (enough) filled_.notify_one();
}

void RowPipe::close()
{
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    filled_.notify_one();
}

void RowPipe::drain(const std::function<void(const std::uint8_t*)>& take)
{
    try {
        for (;;) {
            std::size_t first, count;
            {
                std::unique_lock lock(mutex_);
                filled_.wait(lock, [&] { return closed_ || committed_ - taken_ >= BATCH; });
                first = taken_;
                count = committed_ - taken_;
                if (count == 0) return;  // closed, and every row taken
            }
            // The decoding side writes no row in [first, first + count) until these are taken.
            for (std::size_t k = 0; k < count; ++k) take(row(first + k));
            {
                std::lock_guard lock(mutex_);
                taken_ += count;
            }
            emptied_.notify_one();
        }
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock so that a decoder about to wait in slot() cannot miss it and
            // sleep on.
            failed_ = true;
        }
        emptied_.notify_one();
        throw;
    }
}

}  // namespace imaging
