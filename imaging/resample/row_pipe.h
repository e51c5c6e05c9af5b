// Rows on their way from a decoding thread to a thread that reduces them: a ring of a few dozen
// rows, so that a photo's decoding and its reduction run side by side once a batch lends it a
// thread. The rows arrive in order and each once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace imaging {

class RowPipe {
public:
    explicit RowPipe(std::size_t row_bytes);
    ~RowPipe();
    RowPipe(const RowPipe&) = delete;
    RowPipe& operator=(const RowPipe&) = delete;

    // The decoding side: where the next row goes, once the ring has room for it; then commit().
    // Throws once the reducing side has failed.
    std::uint8_t* slot();
    void commit();
    // No row follows: the reducing side returns once it has taken those committed.
    void close();

    // The reducing side: `take` for every row, in order, until the pipe is closed and empty.
    // What `take` throws ends the pipe for both sides and is thrown here.
    void drain(const std::function<void(const std::uint8_t*)>& take);

private:
    std::uint8_t* row(std::size_t index) { return ring_.data() + index % ROWS * row_bytes_; }

    static constexpr std::size_t ROWS = 64;
    static constexpr std::size_t BATCH = 8;  // rows the reducing side waits for at once
    const std::size_t row_bytes_;
    std::vector<std::uint8_t> ring_;
    std::mutex mutex_;
    std::condition_variable filled_, emptied_;
    std::size_t committed_ = 0, taken_ = 0;
    bool closed_ = false, failed_ = false;
};

}  // namespace imaging
