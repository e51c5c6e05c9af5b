// A batch's progress on the window's taskbar button on Windows (ITaskbarList3). Free of Qt, so
// that the Windows check builds it and runs it under wine: the window comes as its HWND. Where
// COM or the taskbar is missing (a shell without one, a window without a button), every call
// does nothing.
#pragma once

#include <cstddef>

class TaskbarProgress {
public:
    explicit TaskbarProgress(void* hwnd);
    ~TaskbarProgress();  // clears what it showed
    TaskbarProgress(const TaskbarProgress&) = delete;
    TaskbarProgress& operator=(const TaskbarProgress&) = delete;

    // `done` of `total` (the share of a batch's work done), as a filled part of the button.
    void show(std::size_t done, std::size_t total);
    // No progress on the button any more (TBPF_NOPROGRESS).
    void clear();

    // Whether the taskbar is there to be told; without it the calls above do nothing.
    bool available() const { return taskbar_ != nullptr; }

private:
    void* window_;
    void* taskbar_ = nullptr;  // ITaskbarList3, held while this lives
    bool com_started_ = false;  // CoInitializeEx succeeded here and is paired with CoUninitialize
    bool shown_ = false;
};
