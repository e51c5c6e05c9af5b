// libvips keeps one error text for the whole process: every failing call appends its lines, and
// clearing it clears them for every thread. Conversions running side by side would read each
// other's lines, or find their own cleared away. Each conversion therefore holds a turn while it
// calls libvips; the text is cleared only when one turn starts with no other inside, and a
// failure whose text another turn may have touched is tried again alone, so that the reason a
// photo gives is the one it gives on its own.
#pragma once

#include <cstdint>
#include <functional>

namespace imaging {

class VipsErrorTurn {
public:
    VipsErrorTurn();   // waits while a conversion runs alone
    ~VipsErrorTurn();  // leaves
    VipsErrorTurn(const VipsErrorTurn&) = delete;
    VipsErrorTurn& operator=(const VipsErrorTurn&) = delete;

    // Around a wait that calls no libvips (a batch's admission), so that a conversion waiting
    // for its turn to run alone is not held up by one that waits for memory.
    void pause();
    void resume();

    // Whether the error text holds only what this conversion wrote since its turn began.
    bool alone() const;


    // Leaves the turn, waits until no conversion is inside libvips, clears the text and runs
    // `work` with nobody else inside. The turn is not held afterwards.
    void run_alone(const std::function<void()>& work);

    // The turn of the conversion on this thread, if one is inside.
    static VipsErrorTurn* current();

private:
    void enter();
    void leave();

    std::uint64_t entry_ = 0;  // the entries count when this turn last began
    bool clean_ = false;       // it began with nobody else inside and the text cleared
    bool inside_ = false;
    bool solo_ = false;
    VipsErrorTurn* outer_ = nullptr;
};

// After a libvips failure the caller recovered from: forgets its lines, unless another
// conversion's may be among them (the turn then no longer counts as alone anyway).
void forget_recovered_vips_error();

}  // namespace imaging
