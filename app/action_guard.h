// The one wrapper every user action is connected through: whatever escapes an action is
// written to standard error and the event loop carries on, so the window stays usable.
#pragma once

#include <exception>
#include <iostream>
#include <utility>

template <typename Action>
auto guarded(Action action)
{
    return [action = std::move(action)]() {
        try {
            action();
        } catch (const std::exception& error) {
            std::cerr << "Kestrova: " << error.what() << '\n';
        } catch (...) {
            std::cerr << "Kestrova: unknown error\n";
        }
    };
}
