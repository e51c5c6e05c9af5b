// Separable Lanczos-3 reduction that consumes source rows as they are decoded, so a large
// photo never has to sit in memory whole. Weights follow the windowed-sinc definition with a
// support that widens with the reduction factor, so every source pixel contributes.
#pragma once

#include "imaging/resample/lanczos_weights.h"

#include <cstdint>
#include <vector>

namespace imaging {

struct ReductionKernels;

// The exact double-precision weights (normalised to sum to 1) for output i of an axis
// reduced from src_len to dst_len. Used to build the fixed-point table, and by tests.
std::vector<double> lanczos_weights(int src_len, int dst_len, int i, int* first);

// The weights of an axis quantised to `bits` fractional bits (lanczos_weights.h).
AxisWeights quantised_weights(int src_len, int dst_len, int bits);

// Reduces an interleaved 8-bit image with `channels` channels from src_w x src_h to
// dst_w x dst_h (each no larger than the source), fed one source row at a time, top to bottom.
struct RowReducer {
    RowReducer(int src_w, int src_h, int dst_w, int dst_h, int channels);
    // With the given inner loops instead of those for this CPU (lanczos_kernels.h).
    RowReducer(int src_w, int src_h, int dst_w, int dst_h, int channels, const ReductionKernels& kernels);
    ~RowReducer();
    RowReducer(const RowReducer&) = delete;
    RowReducer& operator=(const RowReducer&) = delete;

    // Where the next source row may be written to spare a copy; valid until push_row.
    std::uint8_t* row_buffer();
    void push_row(const std::uint8_t* row);  // src_w * channels bytes
    bool done() const { return next_output_ == dst_h_; }
    std::vector<std::uint8_t> take_output() { return std::move(output_); }  // see pixel_buffers.h

private:
    void finish_row(int j, const std::int32_t* acc);
    std::uint8_t* window_row(int source_row)
    {
        return window_.data() + static_cast<std::size_t>(source_row) % window_size_ * static_cast<std::size_t>(src_w_) * channels_;
    }

    int src_w_, src_h_, dst_w_, dst_h_, channels_;
    AxisWeights horizontal_, vertical_;
    int next_source_ = 0;
    int next_output_ = 0;   // first output row not yet finished
    // Normally the last few source rows are kept and each output row is summed in one go,
    // with its sums in registers. When that window of rows would be huge (extreme
    // reductions of very large photos), each source row is instead added into the open
    // output rows' accumulators as it arrives.
    bool windowed_ = true;
    std::vector<std::uint8_t> window_;  // ring of window_rows source rows, indexed by row % window_rows
    std::size_t window_size_ = 0;
    std::vector<const std::uint8_t*> window_rows_;
    int opened_ = 0;  // accumulating: output rows whose accumulator is open, [next_output_, opened_)
    std::vector<std::vector<std::int32_t>> accumulators_;  // ring, indexed by row % size
    std::vector<std::int32_t> scaled_row_;
    // Narrow horizontal windows: the vertically reduced row as one 16-bit plane per channel,
    // and each output's weights as 16-bit values padded to whole vectors.
    bool narrow_horizontal_ = false;
    std::size_t plane_stride_ = 0;
    std::vector<std::int16_t> planes_;
    std::vector<std::int16_t> narrow_weights_;
    std::vector<int> narrow_blocks_;
    std::vector<std::uint8_t> scratch_row_;
    std::vector<std::uint8_t> output_;
    const ReductionKernels& kernels_;  // lanczos_kernels.h
};

}  // namespace imaging
