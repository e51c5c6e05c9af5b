#include "imaging/common/vips_errors.h"

#include <vips/vips.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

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

namespace {

// A line naming another file than this photo, as "<path>: ...", is not this photo's cause.
bool names_another_file(const std::string& line, const std::string& own_file)
{
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) return false;
    const std::string prefix = line.substr(0, colon);
    return prefix != own_file && prefix.find_first_of("/\\") != std::string::npos;
}

bool starts_with_digits(const std::string& text, std::size_t at)
{
    return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]));
}

// Seeks and rewinds that libvips reports on the way to the real failure.
bool is_chatter(const std::string& line)
{
    for (const char* noise : {"bad seek to ", "unable to rewind", "unable to seek"}) {
        const std::size_t at = line.find(noise);
        if (at != std::string::npos && line.find(": ", at) == std::string::npos) return true;
    }
    return false;
}

// Without a library's numeric code at the end, " (2.100)", and the separators before it.
std::string without_error_code(std::string line)
{
    if (line.size() > 4 && line.back() == ')') {
        const std::size_t open = line.rfind(" (");
        if (open != std::string::npos && starts_with_digits(line, open + 2) &&
            line.find_first_not_of("0123456789.", open + 2) == line.size() - 1)
            line.erase(open);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == ';' || line.back() == '\r')) line.pop_back();
    return line;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Library words whose cause a person would not guess, and that cause in plain words.
struct PlainCause {
    const char* words;  // lower case
    const char* plain;
};
constexpr PlainCause PLAIN_CAUSES[] = {
    {"premature end of", "the file ends before the photo does; it may be incomplete or damaged"},
    {"unexpected end of file", "the file ends before the photo does; it may be incomplete or damaged"},
    {"references data outside of file bounds", "the file ends before the photo does; it may be incomplete or damaged"},
    {"truncated", "the file ends before the photo does; it may be incomplete or damaged"},
    {"libpng read error", "the file is damaged or ends before the photo does"},
    {"not a known file format", "not a photo, or of a kind this program does not read"},
    {"unsupported feature", "a kind of HEIF photo this program cannot read"},
    {"unsupported codec", "a kind of HEIF photo this program cannot read"},
    {"no decoding plugin", "a kind of HEIF photo this program cannot read"},
    {"unsupported color conversion", "a kind of HEIF photo this program cannot read"},
};

}  // namespace

std::string readable_cause(const std::string& library_text, const std::string& own_file)
{
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin <= library_text.size()) {
        std::size_t end = library_text.find('\n', begin);
        if (end == std::string::npos) end = library_text.size();
        std::string line = without_error_code(library_text.substr(begin, end - begin));
        begin = end + 1;
        if (!own_file.empty()) {
            if (line.starts_with(own_file + ": ")) line.erase(0, own_file.size() + 2);
            else if (names_another_file(line, own_file)) continue;
        }
        if (line.empty() || is_chatter(line) || std::find(lines.begin(), lines.end(), line) != lines.end()) continue;
        lines.push_back(line);
    }
    std::string words;
    for (const std::string& line : lines) words += (words.empty() ? "" : "; ") + line;
    if (words.empty()) return "unknown error";
    const std::string lowered = lower(words);
    for (const PlainCause& cause : PLAIN_CAUSES)
        if (lowered.find(cause.words) != std::string::npos) return std::string(cause.plain) + " (" + words + ")";
    return words;
}

}  // namespace imaging
