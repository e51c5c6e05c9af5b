// The size of a web copy: the longest edge capped at the target, never enlarged.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace imaging {

// Both edges are scaled by the same double-precision factor and truncated, so the long
// edge can land one pixel short of the target (161 x 120 at 100 gives 99 x 74).
// Throws std::runtime_error when an edge would become empty.
inline std::pair<int, int> web_size(int width, int height, int max_dimension)
{
    const int longest = std::max(width, height);
    int w = width, h = height;
    if (longest > max_dimension) {
        const double scale = static_cast<double>(max_dimension) / longest;
        w = static_cast<int>(width * scale);
        h = static_cast<int>(height * scale);
    }
    if (w <= 0 || h <= 0)
        throw std::runtime_error("cannot fit " + std::to_string(width) + "x" + std::to_string(height) +
                                 " into " + std::to_string(max_dimension) + " pixels: the new size " +
                                 std::to_string(w) + "x" + std::to_string(h) + " is empty");
    return {w, h};
}

}  // namespace imaging
