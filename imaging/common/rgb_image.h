// A photo's pixels between decoding and encoding: interleaved 8-bit RGB, row by row.
#pragma once

#include <cstdint>
#include <vector>

namespace imaging {

struct RgbImage {
    std::vector<std::uint8_t> pixels;  // width * height * 3 bytes
    int width = 0;
    int height = 0;
};

}  // namespace imaging
