// Threads of a batch that have no photo left to start, lent to the conversions still running.
// Photos cannot be split before they start, so a batch's last ones would each end on one core
// while the others wait; a conversion that finds threads waiting here hands them parts of its
// work instead.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

namespace imaging {

class SpareThreads {
public:
    // On a thread with nothing left to start: runs the tasks handed to it until close().
    void serve();
    // Ends every serve(), for when no conversion is left that could hand a task.
    void close();
    // How many threads wait in serve() for a task: a hint, to decide how to share out work.
    int waiting() const;

private:
    friend class HandedTasks;
    // Hands `task` (which must not throw) to a waiting thread; false, with nothing run, when none waits.
    bool hand(std::function<void()> task);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;  // handed, not yet taken
    int serving_ = 0;  // threads in serve() not running a task
    bool closed_ = false;
};

// The tasks that one conversion hands to spare threads, waited for together.
class HandedTasks {
public:
    explicit HandedTasks(SpareThreads& spare) : spare_(spare) {}
    ~HandedTasks();  // waits for the tasks still running
    HandedTasks(const HandedTasks&) = delete;
    HandedTasks& operator=(const HandedTasks&) = delete;

    int waiting() const { return spare_.waiting(); }
    // Starts `task` on a spare thread; false, with nothing run, when none waits.
    bool hand(std::function<void()> task);
    // Returns once every task handed so far has ended; what the first to fail threw is thrown here.
    void wait();

private:
    SpareThreads& spare_;
    std::mutex mutex_;
    std::condition_variable ended_;
    int running_ = 0;
    std::exception_ptr failure_;
};

}  // namespace imaging
