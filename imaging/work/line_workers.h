// Threads that share out the lines of a stretch of a picture, for a conversion that has cores to
// spare (a batch converting fewer photos at once than there are cores). Started once for a
// photo and used for each stretch: starting threads for every stretch would cost more than a
// short stretch saves.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace imaging {

class LineWorkers {
public:
    // `threads` in all, the caller of run() among them: threads - 1 are started.
    explicit LineWorkers(int threads);
    ~LineWorkers();
    LineWorkers(const LineWorkers&) = delete;
    LineWorkers& operator=(const LineWorkers&) = delete;

    int threads() const { return static_cast<int>(helpers_.size()) + 1; }

    // Calls `work(first, end)` for consecutive parts of [0, lines) on every thread at once, the
    // caller's included, and returns when all are done; what one of them threw is thrown here.
    void run(int lines, const std::function<void(int first, int end)>& work);

private:
    void help(std::size_t index);
    void part(int index, int lines, const std::function<void(int, int)>& work);

    std::mutex mutex_;
    std::condition_variable start_, finished_;
    const std::function<void(int, int)>* work_ = nullptr;
    int lines_ = 0;
    unsigned round_ = 0;      // counts the calls of run(), so a helper sees each one once
    int running_ = 0;         // helpers still on this round's part
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> helpers_;
};

}  // namespace imaging
