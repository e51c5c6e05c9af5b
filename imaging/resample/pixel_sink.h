// Where a decoder's rows go: straight into the Lanczos reduction, or into the untouched pixels
// when the size does not change. Shared by every decoder so that each streams the same way.
#pragma once

#include "imaging/common/rgb_image.h"
#include "imaging/resample/lanczos.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace imaging {

struct DecodeWatch;

// Collects the source rows of a photo into its reduced (or, at the same size, untouched) pixels,
// telling `watch`, when given, of every row it takes.
class PixelSink {
public:
    PixelSink(int src_w, int src_h, int dst_w, int dst_h, int channels, const DecodeWatch* watch = nullptr);

    // Where a decoder may put the next row, so that it lands in place without a copy.
    std::uint8_t* buffer();
    void push(const std::uint8_t* row);
    // The result as RGB: greyscale sources are reduced as one channel, then spread to three.
    RgbImage take();

private:
    int src_w_, src_h_, dst_w_, dst_h_, channels_;
    std::unique_ptr<RowReducer> reducer_;
    std::vector<std::uint8_t> pixels_;  // used when the size does not change
    int rows_ = 0;
    const DecodeWatch* watch_;
};

}  // namespace imaging
