#include "imaging/work/line_workers.h"

#include <system_error>

namespace imaging {

LineWorkers::LineWorkers(int threads)
{
    for (int i = 1; i < threads; ++i) {
        try {
            helpers_.emplace_back([this, i] { help(static_cast<std::size_t>(i)); });
        } catch (const std::system_error&) {
            break;  // fewer threads share the lines
        }
    }
}

LineWorkers::~LineWorkers()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
}

void LineWorkers::part(int index, int lines, const std::function<void(int, int)>& work)
{
    const int count = threads();
    const int first = static_cast<int>(static_cast<long long>(lines) * index / count);
    const int end = static_cast<int>(static_cast<long long>(lines) * (index + 1) / count);
    if (first < end) work(first, end);
}

void LineWorkers::run(int lines, const std::function<void(int, int)>& work)
{
    if (helpers_.empty()) {
        if (lines > 0) work(0, lines);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        work_ = &work;
        lines_ = lines;
        running_ = static_cast<int>(helpers_.size());
        failure_ = nullptr;
        ++round_;
    }
    start_.notify_all();
    std::exception_ptr own;
    try {
        part(0, lines, work);
    } catch (...) {
        own = std::current_exception();
    }
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return running_ == 0; });
    work_ = nullptr;
    if (own) std::rethrow_exception(own);
    if (failure_) std::rethrow_exception(failure_);
}

void LineWorkers::help(std::size_t index)
{
    unsigned seen = 0;
    for (;;) {
        const std::function<void(int, int)>* work;
        int lines;
        {
            std::unique_lock lock(mutex_);
            start_.wait(lock, [&] { return stopping_ || round_ != seen; });
            if (stopping_) break;
            seen = round_;
            work = work_;
            lines = lines_;
        }
        std::exception_ptr failed;
        try {
            part(static_cast<int>(index), lines, *work);
        } catch (...) {
            failed = std::current_exception();
        }
        bool last;
        {
            std::lock_guard lock(mutex_);
            if (failed && !failure_) failure_ = failed;
            last = --running_ == 0;
        }
        if (last) finished_.notify_one();
    }
}

}  // namespace imaging
