/*
 * Threads block in admit and give their bytes back in release, one mutex guarding the counts. Each
 * change wakes every waiter to test its own condition again. A photo neither admitted nor released
 * holds up those after it.
 */
#include "batch/pixel_budget.h"

#include <algorithm>
#include <utility>

PixelBudget::PixelBudget(std::vector<std::size_t> order, std::int64_t budget)
    : budget_(budget), order_(std::move(order)), pixels_(order_.size(), -1), settled_(order_.size(), false)
{
}

void PixelBudget::admit(std::size_t photo, std::int64_t pixels)
{
    std::unique_lock lock(mutex_);
    if (settled_.at(photo)) return;
    pixels = std::max<std::int64_t>(pixels, 0);
    // With a budget of 300 and 200 in flight, a photo of 150 waits, and a 50 next in order waits
    // behind it.
    changed_.wait(lock, [&] { return turn_ < order_.size() && order_[turn_] == photo && (running_ == 0 || in_flight_ + pixels <= budget_); });
    pixels_[photo] = pixels;
    settled_[photo] = true;
    in_flight_ += pixels;
    ++running_;
    load_.peak_bytes = std::max(load_.peak_bytes, in_flight_);
    load_.peak_conversions = std::max(load_.peak_conversions, running_);
    advance_turn();
    changed_.notify_all();
}

void PixelBudget::release(std::size_t photo)
{
    {
        std::lock_guard lock(mutex_);
        // A photo that failed before admission still has -1, so nothing is subtracted for it.
        if (pixels_.at(photo) >= 0) {
            in_flight_ -= pixels_[photo];
            --running_;
            pixels_[photo] = -1;
        }
        settled_[photo] = true;
        advance_turn();
    }
    changed_.notify_all();
}

BatchLoad PixelBudget::load() const
{
    std::lock_guard lock(mutex_);
    return load_;
}

void PixelBudget::advance_turn()
{
    while (turn_ < order_.size() && settled_[order_[turn_]]) ++turn_;
}
