/*
 * Limits the batch's share to 0 through 1 and passes it to the one outlet compiled in, the Windows
 * taskbar button or the launcher signal; a build with neither only stores it.
 */
#include "app/progress/desktop_progress.h"

#if defined(KESTROVA_LAUNCHER_ENTRY)
#include "app/progress/launcher_progress.h"
#endif

#include <algorithm>
#include <cstddef>

namespace {

// The taskbar takes whole numbers: the share in ten-thousandths.
[[maybe_unused]] constexpr std::size_t STEPS = 10'000;

}  // namespace

#if defined(Q_OS_WIN)
DesktopProgress::DesktopProgress(QWidget* window)
    : taskbar_(reinterpret_cast<void*>(window->winId()))
{
}
#else
DesktopProgress::DesktopProgress([[maybe_unused]] QWidget* window) {}
#endif

DesktopProgress::~DesktopProgress()
{
#if defined(Q_OS_WIN)
    taskbar_.clear();
#elif defined(KESTROVA_LAUNCHER_ENTRY)
    // The signal carries a share even when hiding, so the last one goes out again.
    send_launcher_progress(done_, false);
#endif
}

void DesktopProgress::show(double done)
{
    done_ = std::clamp(done, 0.0, 1.0);
#if defined(Q_OS_WIN)
    // The cast cuts off the fraction: 0.12345 becomes 1234 of 10000.
    taskbar_.show(static_cast<std::size_t>(done_ * STEPS), STEPS);
#elif defined(KESTROVA_LAUNCHER_ENTRY)
    send_launcher_progress(done_, true);
#endif
}
