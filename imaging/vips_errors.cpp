#include "imaging/vips_errors.h"

#include <vips/vips.h>

#include <condition_variable>
#include <mutex>

namespace imaging {
namespace {

struct Turns {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;            // conversions inside libvips now
    int waiting_alone = 0;     // conversions waiting to run alone; they go first
    bool running_alone = false;
    std::uint64_t entries = 0; // how often a conversion began a turn or came back to one
};

Turns& turns()
{
    static Turns state;
    return state;
}

// The thread running alone, so that what it calls inside the work does not wait for itself.
thread_local bool this_thread_alone = false;
thread_local VipsErrorTurn* this_thread_turn = nullptr;

}  // namespace

VipsErrorTurn::VipsErrorTurn() : outer_(this_thread_turn)
{
    this_thread_turn = this;
    if (this_thread_alone) {
        solo_ = true;
        return;
    }
    Turns& t = turns();
    std::unique_lock lock(t.mutex);
    t.changed.wait(lock, [&] { return !t.running_alone && t.waiting_alone == 0; });
    clean_ = t.inside == 0;
    if (clean_) vips_error_clear();  // nobody else can be writing to it
    entry_ = ++t.entries;
    ++t.inside;
    inside_ = true;
}

VipsErrorTurn::~VipsErrorTurn()
{
    leave();
    this_thread_turn = outer_;
}

VipsErrorTurn* VipsErrorTurn::current() { return this_thread_turn; }

void VipsErrorTurn::leave()
{
    if (solo_ || !inside_) return;
    Turns& t = turns();
    {
        std::lock_guard lock(t.mutex);
        --t.inside;
        inside_ = false;
    }
    t.changed.notify_all();
}

void VipsErrorTurn::enter()
{
    Turns& t = turns();
    std::unique_lock lock(t.mutex);
    t.changed.wait(lock, [&] { return !t.running_alone && t.waiting_alone == 0; });
    // Nobody came in while this one was away and nobody is inside: its text is still its own.
    if (!(t.inside == 0 && t.entries == entry_)) {
        clean_ = false;
        entry_ = ++t.entries;
    }
    ++t.inside;
    inside_ = true;
}

void VipsErrorTurn::pause()
{
    if (!solo_) leave();
}

void VipsErrorTurn::resume()
{
    if (!solo_ && !inside_) enter();
}

bool VipsErrorTurn::alone() const
{
    if (solo_) return true;
    Turns& t = turns();
    std::lock_guard lock(t.mutex);
    return clean_ && t.entries == entry_;
}

void forget_recovered_vips_error()
{
    if (const VipsErrorTurn* turn = VipsErrorTurn::current()) {
        if (turn->alone()) vips_error_clear();
        return;
    }
    Turns& t = turns();
    std::lock_guard lock(t.mutex);
    if (t.inside == 0 && !t.running_alone) vips_error_clear();
}

void VipsErrorTurn::run_alone(const std::function<void()>& work)
{
    if (solo_) {
        vips_error_clear();
        work();
        return;
    }
    leave();
    Turns& t = turns();
    {
        std::unique_lock lock(t.mutex);
        ++t.waiting_alone;
        t.changed.wait(lock, [&] { return t.inside == 0 && !t.running_alone; });
        --t.waiting_alone;
        t.running_alone = true;
        vips_error_clear();
    }
    struct Done {
        Turns& t;
        ~Done()
        {
            this_thread_alone = false;
            {
                std::lock_guard lock(t.mutex);
                t.running_alone = false;
                ++t.entries;  // whoever comes back has its text touched by this run
            }
            t.changed.notify_all();
        }
    } done{t};
    this_thread_alone = true;
    work();
}

}  // namespace imaging
