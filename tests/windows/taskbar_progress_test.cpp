// The taskbar button's progress, as the program drives it, under wine: on a hidden window, on a
// handle that is no window or no longer one, and on a thread whose COM is of the other kind. None
// of them may crash, whether or not the taskbar is there to be told.
#include "app/progress/taskbar_progress.h"

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <iostream>
#include <thread>

namespace {

// A top-level window, never shown. wine without a display makes none; a message-only window
// then stands in, a real window that has no taskbar button either.
HWND hidden_window()
{
    HWND window = CreateWindowExW(0, L"STATIC", L"Kestrova", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!window)
        window = CreateWindowExW(0, L"STATIC", L"Kestrova", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    return window;
}

// A batch of three as the window shows it, with the odd calls a batch may make.
void run_a_batch(TaskbarProgress& progress)
{
    for (std::size_t done = 0; done <= 3; ++done) progress.show(done, 3);
    progress.show(4, 3);
    progress.show(1, 0);
    progress.clear();
    progress.clear();
}

}  // namespace

TEST(TaskbarProgress, AHiddenWindowTakesABatchsProgressAndItsEnd)
{
    HWND window = hidden_window();
    ASSERT_NE(window, nullptr);
    {
        TaskbarProgress progress(window);
        const bool top_level = GetAncestor(window, GA_PARENT) == GetDesktopWindow();
        std::cout << "taskbar " << (progress.available() ? "present" : "missing") << ", window "
                  << (top_level ? "top-level" : "message-only") << '\n';
        run_a_batch(progress);
        progress.show(2, 3);  // the destructor clears this one
    }
    DestroyWindow(window);
}

TEST(TaskbarProgress, NoWindowOrAWindowGoneOrOtherCOMIsHarmless)
{
    {
        TaskbarProgress none(nullptr);
        EXPECT_FALSE(none.available());
        run_a_batch(none);
    }
    {
        HWND window = hidden_window();
        ASSERT_NE(window, nullptr);
        TaskbarProgress progress(window);
        progress.show(1, 3);
        DestroyWindow(window);  // closed while the batch runs
        run_a_batch(progress);
    }
    // COM already started on this thread for free threading: the taskbar is used as it is.
    std::thread([] {
        const HRESULT started = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        HWND window = hidden_window();
        if (window) {
            TaskbarProgress progress(window);
            run_a_batch(progress);
            DestroyWindow(window);
        }
        if (SUCCEEDED(started)) CoUninitialize();
    }).join();
}
