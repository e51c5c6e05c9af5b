/*
 * Counts a decoder's rows in order and routes them to a RowReducer when the size changes, or into
 * a full-size buffer when it does not. A decoder may fill the place buffer() returns and pass that
 * pointer to push(), or push a row of its own; take() succeeds only once every source row has
 * arrived.
 */
#include "imaging/resample/pixel_sink.h"

#include "imaging/work/decode_watch.h"
#include "imaging/work/pixel_buffers.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace imaging {

PixelSink::PixelSink(int src_w, int src_h, int dst_w, int dst_h, int channels, const DecodeWatch* watch)
    : src_w_(src_w), src_h_(src_h), dst_w_(dst_w), dst_h_(dst_h), channels_(channels), watch_(watch)
{
    if (dst_w == src_w && dst_h == src_h)
        pixels_ = take_buffer(static_cast<std::size_t>(src_w) * src_h * channels);
    else
        reducer_ = std::make_unique<RowReducer>(src_w, src_h, dst_w, dst_h, channels);
}

std::uint8_t* PixelSink::buffer()
{
    if (rows_ >= src_h_) throw std::runtime_error("more rows than the image has");
    return reducer_ ? reducer_->row_buffer() : pixels_.data() + static_cast<std::size_t>(rows_) * src_w_ * channels_;
}

void PixelSink::push(const std::uint8_t* row)
{
    // buffer() must run before the count goes up: it rejects a surplus row and finds the slot from
    // the old rows_.
    std::uint8_t* slot = buffer();
    ++rows_;
    if (reducer_)
        reducer_->push_row(row);
    else if (row != slot)
        std::copy(row, row + static_cast<std::size_t>(src_w_) * channels_, slot);
    if (watch_) watch_->decoded(rows_, src_h_);
}

RgbImage PixelSink::take()
{
    if (rows_ != src_h_) throw std::runtime_error("the image data ended early");
    // At unchanged size this moves pixels_ out, so the result can be taken once.
    RgbImage out{reducer_ ? reducer_->take_output() : std::move(pixels_), dst_w_, dst_h_};
    if (channels_ == 1) {
        std::vector<std::uint8_t> rgb = take_buffer(out.pixels.size() * 3);
        for (std::size_t i = 0; i < out.pixels.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = out.pixels[i];
        give_back(std::exchange(out.pixels, std::move(rgb)));
    }
    return out;
}

}  // namespace imaging
