// The reduction's inner loops, in portable C++ and, where the CPU has it, AVX2. Both do the
// same integer arithmetic and give the same bytes; reduction_kernels() is the one place that
// picks them, once, for this CPU.
#pragma once

#include "imaging/resample/lanczos_weights.h"

#include <cstddef>
#include <cstdint>

namespace imaging {

struct ReductionKernels {
    // The vertical pass: out[x] = sum of weights[k] * rows[k][x] over the window's rows, for
    // 32-bit weights (VERTICAL_BITS) or weights that fit 16 bits (NARROW_VERTICAL_BITS).
    void (*weighted_rows)(std::int32_t* out, const std::uint8_t* const* rows, const std::int32_t* weights, int taps,
                          std::size_t n);
    void (*weighted_rows_narrow)(std::int32_t* out, const std::uint8_t* const* rows, const std::int32_t* weights,
                                 int taps, std::size_t n);
    // acc[x] += weight * row[x]: one source row into one open output row.
    void (*accumulate)(std::int32_t* acc, const std::uint8_t* row, std::int32_t weight, std::size_t n);

    // The horizontal pass over a vertically reduced row of INTERMEDIATE_BITS fixed point, RGB
    // padded to four values a pixel: HORIZONTAL_BITS weights, or WIDE_HORIZONTAL_BITS in
    // 64-bit sums for very wide windows.
    void (*reduce_row_rgb)(const std::int32_t* src, std::uint8_t* dst, const AxisWeights& w, int dst_len);
    void (*reduce_row_grey)(const std::int32_t* src, std::uint8_t* dst, const AxisWeights& w, int dst_len);
    void (*reduce_row_rgb_wide)(const std::int32_t* src, std::uint8_t* dst, const AxisWeights& w, int dst_len);
    void (*reduce_row_grey_wide)(const std::int32_t* src, std::uint8_t* dst, const AxisWeights& w, int dst_len);

    // Between the passes, for narrow horizontal windows: the vertical sums of an interleaved
    // row, rounded down to INTERMEDIATE_BITS by `shift`, as one 16-bit plane per channel
    // (`stride` values apart).
    void (*split_planes_rgb)(const std::int32_t* acc, std::int16_t* planes, std::size_t stride, int width, int shift);
    void (*split_planes_grey)(const std::int32_t* acc, std::int16_t* planes, std::size_t stride, int width, int shift);

    // The horizontal pass from one 16-bit plane per channel (`stride` values apart), with each
    // output's NARROW_HORIZONTAL_BITS weights in blocks[i] blocks of VECTOR_TAPS.
    void (*reduce_planes_rgb)(const std::int16_t* planes, std::size_t stride, std::uint8_t* dst,
                              const AxisWeights& w, const std::int16_t* weights, const int* blocks, int dst_len);
    void (*reduce_planes_grey)(const std::int16_t* planes, std::size_t stride, std::uint8_t* dst,
                               const AxisWeights& w, const std::int16_t* weights, const int* blocks, int dst_len);
};

// The loops for this CPU: AVX2 where it has them, else the portable ones.
const ReductionKernels& reduction_kernels();
// The portable loops alone, which every path must match byte for byte.
const ReductionKernels& portable_reduction_kernels();

}  // namespace imaging
