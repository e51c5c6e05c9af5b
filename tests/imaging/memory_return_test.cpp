// The pixel buffers a batch keeps as its photos end: those its threads hand back are taken again
// by the photos that follow, as many as the conversions still running may need, and a bounded
// reserve for the next batch once none runs. A buffer taken afresh costs a page fault for every
// 4 KB, so a buffer dropped too early shows only in time: here it shows in its contents.
#include "imaging/memory_return.h"
#include "imaging/work/pixel_buffers.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t MB = std::size_t{1} << 20;
constexpr int AT_REST = -1;  // the batch is over: its last thread has found no photo left, and it has ended

// How many of the buffers taken for `sizes` are ones handed back: each handed back is marked at
// both ends with a byte of its own, and a fresh buffer starts zeroed (a kept one keeps its bytes).
int reused_by_next_takes(const std::vector<std::size_t>& sizes, int running)
{
    imaging::drop_kept_buffers();
    std::vector<std::vector<std::uint8_t>> buffers;
    for (std::size_t size : sizes) buffers.push_back(imaging::take_buffer(size));
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        buffers[i].front() = buffers[i].back() = static_cast<std::uint8_t>(i + 1);
        imaging::give_back(std::move(buffers[i]));
    }
    imaging::give_surplus_back(running == AT_REST ? 0 : running);
    if (running == AT_REST) imaging::give_memory_back();

    std::vector<std::vector<std::uint8_t>> next;
    std::vector<bool> seen(sizes.size() + 1, false);
    int reused = 0;
    for (std::size_t size : sizes) {
        next.push_back(imaging::take_buffer(size));
        const std::vector<std::uint8_t>& taken = next.back();
        EXPECT_EQ(taken.size(), size);
        const std::uint8_t mark = taken.front();
        EXPECT_EQ(taken.back(), mark) << "a buffer neither kept whole nor fresh";
        if (mark == 0) continue;
        EXPECT_FALSE(seen.at(mark)) << "one kept buffer taken twice at once";
        seen.at(mark) = true;
        ++reused;
    }
    for (auto& buffer : next) imaging::give_back(std::move(buffer));
    imaging::drop_kept_buffers();
    return reused;
}

TEST(MemoryReturn, BuffersHandedBackAreTakenAgainAsTheConversionsLeftNeedThem)
{
    // A large photo's buffers, and a 12 MP photo's as its conversion takes them (the reducer's
    // window, its output, the upright copy, the encoder's coefficients).
    const std::vector<std::size_t> large(5, 12 * MB);
    const std::vector<std::size_t> phone = {254016, 3240000, 3240000, 3283263};
    const struct {
        const char* when;
        std::vector<std::size_t> sizes;
        int running;
        int least, most;  // reused by the next takes
    } cases[] = {
        // Two each for the conversions still running, although the large ones overrun the reserve.
        {"two conversions still running", large, 2, 4, 4},
        {"one conversion still running", large, 1, 2, 2},
        // The next batch starts with the buffers of a photo like the last one...
        {"a phone photo's, the batch over", phone, AT_REST, 4, 4},
        // ...but an idle program holds a bounded reserve, not every buffer of a large photo.
        {"a large photo's, the batch over", large, AT_REST, 1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        const int reused = reused_by_next_takes(c.sizes, c.running);
        EXPECT_GE(reused, c.least);
        EXPECT_LE(reused, c.most);
    }
}

}  // namespace
