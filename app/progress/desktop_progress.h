// A batch's progress shown outside the window, where the desktop has a place for it: the
// window's taskbar button on Windows (taskbar_progress.h), the program's launcher icon on Linux
// (launcher_progress.h). A desktop without it (no session bus, no COM) leaves the batch as it is.
#pragma once

#include <QWidget>

#if defined(Q_OS_WIN)
#include "app/progress/taskbar_progress.h"
#endif

class DesktopProgress {
public:
    explicit DesktopProgress(QWidget* window);  // shows nothing until show()
    ~DesktopProgress();  // takes the progress away
    DesktopProgress(const DesktopProgress&) = delete;
    DesktopProgress& operator=(const DesktopProgress&) = delete;

    void show(double done);  // the share of the batch's work done, from 0 to 1

private:
    double done_ = 0;
#if defined(Q_OS_WIN)
    TaskbarProgress taskbar_;
#endif
};
