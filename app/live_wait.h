// Waiting for work that runs off the user-interface thread while the main window stays alive:
// the event loop goes on, so the window paints, moves, resizes and answers the desktop, but
// user input to it and to its menus is dropped, not kept for later. Only what scrolls a view
// gets through (the wheel, and the mouse on a scroll bar), which changes nothing the work reads.
// The caller shows the window busy (resize_action.cpp greys its controls out).
#pragma once

#include <QWidget>

#include <functional>

// Runs `work` on a thread of its own and returns once it has ended, throwing again whatever
// escaped it. When the window is closed meanwhile, the close goes ahead, `stop` is called on
// this thread so that the work can end early, and the function still waits for the work.
// Returns true when the work ended while the window waited for it, false when the window was
// closed (or the program asked to quit) first.
bool run_with_window_alive(QWidget* window, const std::function<void()>& work, const std::function<void()>& stop);
