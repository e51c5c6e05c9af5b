// libvips keeps one error text for the whole process: every failing call appends its lines, and
// clearing it clears them for every thread. Conversions running side by side would read each
// other's lines, or find their own cleared away. Each conversion therefore holds a turn while it
// calls libvips; the text is cleared only when one turn starts with no other inside, and a
// failure whose text another turn may have touched is tried again alone, so that the reason a
// photo gives is the one it gives on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

// The cause of a failure as the line a person reads after "Failed to resize: ". Library texts
// stack several lines, often the same one twice, with chatter about seeks and rewinds, error
// codes, and the photo's own path (the line names the photo already): one line remains, each
// cause once. Lines naming another file than `own_file` are another conversion's and go; with
// `own_file` empty, every line stays. Where the library's words are cryptic, the common cause
// is said first in plain words: a file that ends early, or a HEIF kind this program cannot read.
std::string readable_cause(const std::string& library_text, const std::string& own_file = {});

}  // namespace imaging
