#include "app/progress/taskbar_progress.h"

#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

namespace {

ITaskbarList3* taskbar_of(void* pointer) { return static_cast<ITaskbarList3*>(pointer); }

}  // namespace

TaskbarProgress::TaskbarProgress(void* hwnd)
    : window_(hwnd)
{
    if (!hwnd) return;
    // The user-interface thread usually has COM already (Qt starts OLE there); S_FALSE says so
    // and is paired with an uninitialise like S_OK. Another apartment kind is still usable.
    const HRESULT started = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    com_started_ = SUCCEEDED(started);
    if (FAILED(started) && started != RPC_E_CHANGED_MODE) return;

    ITaskbarList3* taskbar = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                reinterpret_cast<void**>(&taskbar))) ||
        !taskbar)
        return;
    if (FAILED(taskbar->HrInit())) {
        taskbar->Release();
        return;
    }
    taskbar_ = taskbar;
}

TaskbarProgress::~TaskbarProgress()
{
    clear();
    if (taskbar_) taskbar_of(taskbar_)->Release();
    if (com_started_) CoUninitialize();
}

void TaskbarProgress::show(std::size_t done, std::size_t total)
{
    // A window closed meanwhile has no button left to fill.
    if (!taskbar_ || !IsWindow(static_cast<HWND>(window_)) || total == 0) return;
    auto* taskbar = taskbar_of(taskbar_);
    const auto hwnd = static_cast<HWND>(window_);
    if (!shown_) taskbar->SetProgressState(hwnd, TBPF_NORMAL);
    shown_ = true;
    taskbar->SetProgressValue(hwnd, done < total ? done : total, total);
}

void TaskbarProgress::clear()
{
    if (!taskbar_ || !shown_) return;
    shown_ = false;
    const auto hwnd = static_cast<HWND>(window_);
    if (IsWindow(hwnd)) taskbar_of(taskbar_)->SetProgressState(hwnd, TBPF_NOPROGRESS);
}
