#include "app/desktop_progress.h"

#if defined(KESTROVA_LAUNCHER_ENTRY)
#include "app/launcher_progress.h"
#endif

#include <algorithm>

namespace {

[[maybe_unused]] double fraction(std::size_t done, std::size_t total)
{
    return total == 0 ? 0.0 : static_cast<double>(std::min(done, total)) / static_cast<double>(total);
}

}  // namespace

#if defined(Q_OS_WIN)
DesktopProgress::DesktopProgress(QWidget* window, std::size_t total)
    : total_(total), taskbar_(reinterpret_cast<void*>(window->winId()))
{
}
#else
DesktopProgress::DesktopProgress([[maybe_unused]] QWidget* window, std::size_t total)
    : total_(total)
{
}
#endif

DesktopProgress::~DesktopProgress()
{
#if defined(Q_OS_WIN)
    taskbar_.clear();
#elif defined(KESTROVA_LAUNCHER_ENTRY)
    send_launcher_progress(fraction(done_, total_), false);
#endif
}

void DesktopProgress::show(std::size_t done)
{
    done_ = done;
#if defined(Q_OS_WIN)
    taskbar_.show(done_, total_);
#elif defined(KESTROVA_LAUNCHER_ENTRY)
    send_launcher_progress(fraction(done_, total_), true);
#endif
}
