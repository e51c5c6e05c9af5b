// The reduction's weight tables and their fixed-point scales: what the reducer (lanczos.h)
// plans and its inner loops (lanczos_kernels.h, lanczos_kernels_avx2.h) read. It sits below
// all three, so that none of them includes another just for these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imaging {

// Fixed-point scales, shared by the weight planning and the loops; lanczos.cpp tells why
// each is as wide as it is.
inline constexpr int VERTICAL_BITS = 22;
inline constexpr int NARROW_VERTICAL_BITS = 14;  // weights that fit 16-bit multiply-adds
inline constexpr int INTERMEDIATE_BITS = 4;      // fraction kept between the passes
inline constexpr int NARROW_HORIZONTAL_BITS = 14;
inline constexpr int HORIZONTAL_BITS = 18;
inline constexpr int WIDE_HORIZONTAL_BITS = 22;
inline constexpr int VECTOR_TAPS = 16;  // 16-bit horizontal weights come in blocks of this many

// Weights of one axis: output i takes count[i] consecutive source samples from start[i].
// Each output's weights are normalised and quantised so that they sum to exactly 1 << bits.
struct AxisWeights {
    std::vector<int> start;
    std::vector<int> count;
    std::vector<std::size_t> offset;  // into weights, per output
    std::vector<std::int32_t> weights;
    int bits = 0;
};

}  // namespace imaging
