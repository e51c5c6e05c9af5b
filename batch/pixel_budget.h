// Admission of a batch's conversions against a budget of memory: the bytes each conversion says
// it holds while it decodes (its "pixels" here). Photos are admitted in
// the order they start in: one starts decoding when its pixels and those of the photos decoding
// alongside it fit the budget, or when nothing else is decoding, so a photo beyond the budget
// runs alone and a large photo is never overtaken and starved by small ones.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// What a batch held at its fullest.
struct BatchLoad {
    std::int64_t peak_bytes = 0;  // what the photos converting at once said they hold
    int peak_conversions = 0;
};

class PixelBudget {
public:
    // `order` holds each photo of the batch once (indices into it), in the order of admission.
    PixelBudget(std::vector<std::size_t> order, std::int64_t budget);

    // Waits until photo `photo` (an index into the batch) may decode, holding `pixels` bytes.
    void admit(std::size_t photo, std::int64_t pixels);
    // Once the photo's conversion has ended, whether it was admitted or failed before.
    void release(std::size_t photo);

    BatchLoad load() const;

private:
    void advance_turn();

    const std::int64_t budget_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    const std::vector<std::size_t> order_;
    std::vector<std::int64_t> pixels_;  // per photo while admitted, else -1
    std::vector<bool> settled_;         // per photo: admitted, or ended without decoding
    std::size_t turn_ = 0;              // the first place in order_ not yet settled
    std::int64_t in_flight_ = 0;
    int running_ = 0;
    BatchLoad load_;
};
