// The reducer's AVX2 loops, in a unit of their own so that each compiler can build just them
// for AVX2: GCC and Clang through target attributes, MSVC with /arch:AVX2 on this one file.
// reduction_kernels() calls them only where the CPU and the system support AVX2.
#pragma once

#include "imaging/resample/lanczos_weights.h"

#include <cstddef>
#include <cstdint>

// MinGW GCC is known not to align 32-byte stack slots on Win64 (GCC bug 54412). GCC 12 emits
// no aligned vector moves to the stack in these loops, and the file is built with
// -Wa,-muse-unaligned-vector-move all the same, so that an aligned move it might emit one day
// becomes an unaligned one instead of a crash.
#if (defined(__GNUC__) && defined(__x86_64__) && (defined(__ELF__) || defined(__MINGW64__))) || \
    (defined(_MSC_VER) && !defined(__clang__) && defined(_M_X64))
#define KESTROVA_HAVE_AVX2 1
#else
#define KESTROVA_HAVE_AVX2 0
#endif

#if KESTROVA_HAVE_AVX2
namespace imaging::avx2 {

// The same arithmetic as the portable loops of lanczos_kernels.cpp, giving the same bytes.
void weighted_rows(std::int32_t* out, const std::uint8_t* const* rows, const std::int32_t* weights, int taps,
                   std::size_t n);
void weighted_rows_narrow(std::int32_t* out, const std::uint8_t* const* rows, const std::int32_t* weights, int taps,
                          std::size_t n);
void reduce_row_rgb(const std::int32_t* src, std::uint8_t* dst, const AxisWeights& w, int dst_len);
void split_planes_rgb(const std::int32_t* acc, std::int16_t* planes, std::size_t stride, int width, int shift);
void split_planes_grey(const std::int32_t* acc, std::int16_t* planes, std::size_t stride, int width, int shift);
void reduce_planes_rgb(const std::int16_t* planes, std::size_t stride, std::uint8_t* dst, const AxisWeights& w,
                       const std::int16_t* weights, const int* blocks, int dst_len);
void reduce_planes_grey(const std::int16_t* planes, std::size_t stride, std::uint8_t* dst, const AxisWeights& w,
                        const std::int16_t* weights, const int* blocks, int dst_len);

}  // namespace imaging::avx2
#endif
