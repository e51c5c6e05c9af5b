#include "imaging/work/spare_threads.h"

#include <utility>

namespace imaging {

void SpareThreads::serve()
{
    std::unique_lock lock(mutex_);
    ++serving_;
    for (;;) {
        changed_.wait(lock, [&] { return closed_ || !tasks_.empty(); });
        if (tasks_.empty()) break;  // closed
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        --serving_;
        lock.unlock();
        task();
        task = nullptr;  // what it holds goes before the thread waits again
        lock.lock();
        ++serving_;
    }
    --serving_;
}

void SpareThreads::close()
{
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

int SpareThreads::waiting() const
{
    std::lock_guard lock(mutex_);
    return closed_ ? 0 : serving_ - static_cast<int>(tasks_.size());
}

bool SpareThreads::hand(std::function<void()> task)
{
    {
        std::lock_guard lock(mutex_);
        if (closed_ || serving_ <= static_cast<int>(tasks_.size())) return false;
        tasks_.push_back(std::move(task));
    }
    changed_.notify_one();
    return true;
}

HandedTasks::~HandedTasks()
{
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return running_ == 0; });
}

bool HandedTasks::hand(std::function<void()> task)
{
    {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    bool handed = false;
    try {
        handed = spare_.hand([this, task = std::move(task)]() mutable {
            std::exception_ptr failed;
            try {
                // Gone before the count falls: what it holds may belong to the waiting conversion.
                std::function<void()> run = std::move(task);
                run();
            } catch (...) {
                failed = std::current_exception();
            }
            std::lock_guard lock(mutex_);
            // Moved, not copied, under the lock: the waiting conversion is then the only holder.
            if (!failure_) failure_ = std::move(failed);
            failed = nullptr;
            if (--running_ == 0) ended_.notify_all();
        });
    } catch (...) {
        // No memory to hand it over: the conversion does the work itself.
    }
    if (!handed) {
        std::lock_guard lock(mutex_);
        --running_;
    }
    return handed;
}

void HandedTasks::wait()
{
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return running_ == 0; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

}  // namespace imaging
