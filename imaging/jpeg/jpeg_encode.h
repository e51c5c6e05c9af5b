// Baseline JPEG encoding with libjpeg-turbo: 4:2:0, IJG quality scaling, optimised Huffman
// tables and a JFIF header with its density in dots per inch, with no other marker in the file.
#pragma once

#include <cstdint>
#include <ostream>

namespace imaging {

// Encodes an interleaved 8-bit RGB image into `out`. Throws std::runtime_error on failure.
void encode_jpeg(std::ostream& out, const std::uint8_t* rgb, int width, int height, int quality, int dpi);

}  // namespace imaging
