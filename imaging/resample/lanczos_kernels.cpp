/*
 * Reduces rows of 8-bit samples with integer weights in two passes. The vertical pass sums a
 * window of weighted rows into 32-bit columns; the horizontal pass reads such a row directly or
 * takes 16-bit planes that the split step rounded from the sums. Scales are removed by adding half
 * and shifting right, and only the horizontal loops clamp to bytes. Callers reach the loops
 * through a table of function pointers, in which AVX2 versions replace some portable entries.
 */
#include "imaging/resample/lanczos_kernels.h"
#include "imaging/resample/lanczos_kernels_avx2.h"

#include <algorithm>

#if KESTROVA_HAVE_AVX2 && defined(_MSC_VER)
#include <intrin.h>
#endif

namespace imaging {
namespace {

// One output row from one vertically reduced row. Samples are padded to Stride values per
// pixel (4 for RGB) so that a pixel's channels form one vector.
template <int Channels, int Stride, typename Acc, int Bits>
void reduce_row(const std::int32_t* src, std::uint8_t* dst, const AxisWeights& w, int dst_len)
{
    // The weights add Bits of scale and the samples already carry INTERMEDIATE_BITS, so one shift
    // removes both. With 18-bit weights, a flat row of 200 is stored as 3200, sums to 3200 * 2^18,
    // and shifting by 22 gives 200 again.
    constexpr int shift = Bits + INTERMEDIATE_BITS;
    constexpr Acc half = Acc{1} << (shift - 1);
    for (int i = 0; i < dst_len; ++i) {
        Acc sum[Stride] = {};
        const std::int32_t* px = src + static_cast<std::ptrdiff_t>(w.start[i]) * Stride;
        const std::int32_t* wt = w.weights.data() + w.offset[i];
        // The padding value is summed too, to keep the loop at a fixed Stride, but is not written
        // out.
        for (int k = 0, n = w.count[i]; k < n; ++k, px += Stride)
            for (int c = 0; c < Stride; ++c) sum[c] += Acc{wt[k]} * px[c];
        for (int c = 0; c < Channels; ++c)
            dst[i * Channels + c] = static_cast<std::uint8_t>(std::clamp<Acc>((sum[c] + half) >> shift, 0, 255));
    }
}

void reduce_row_rgb_portable(const std::int32_t* src, std::uint8_t* dst, const AxisWeights& w, int dst_len)
{
    reduce_row<3, 4, std::int32_t, HORIZONTAL_BITS>(src, dst, w, dst_len);
}

void reduce_row_grey_portable(const std::int32_t* src, std::uint8_t* dst, const AxisWeights& w, int dst_len)
{
    reduce_row<1, 1, std::int32_t, HORIZONTAL_BITS>(src, dst, w, dst_len);
}

// A white sample at this scale sums to 255 * 16 * 2^22, about 1.7e10, which overflows 32 bits, so
// Acc is 64-bit and each weight is widened before its multiply.
void reduce_row_rgb_wide(const std::int32_t* src, std::uint8_t* dst, const AxisWeights& w, int dst_len)
{
    reduce_row<3, 4, std::int64_t, WIDE_HORIZONTAL_BITS>(src, dst, w, dst_len);
}

void reduce_row_grey_wide(const std::int32_t* src, std::uint8_t* dst, const AxisWeights& w, int dst_len)
{
    reduce_row<1, 1, std::int64_t, WIDE_HORIZONTAL_BITS>(src, dst, w, dst_len);
}

void accumulate(std::int32_t* __restrict acc, const std::uint8_t* __restrict row, std::int32_t weight, std::size_t n)
{
    for (std::size_t x = 0; x < n; ++x) acc[x] += weight * static_cast<std::int32_t>(row[x]);
}

// out = sum of weight[k] * rows[k]: the vertical pass, where most of the time goes.
void weighted_rows_portable(std::int32_t* __restrict out, const std::uint8_t* const* rows,
                            const std::int32_t* weights, int taps, std::size_t n)
{
    // accumulate adds to what is there, so out must be cleared first; zero taps leave zeros.
    std::fill(out, out + n, 0);
    for (int k = 0; k < taps; ++k) accumulate(out, rows[k], weights[k], n);
}

// One output row from 16-bit planes; weights come in blocks of VECTOR_TAPS per output.
template <int Channels>
void reduce_planes_portable(const std::int16_t* planes, std::size_t stride, std::uint8_t* dst,
                            const AxisWeights& w, const std::int16_t* weights, const int* blocks, int dst_len)
{
    constexpr int shift = NARROW_HORIZONTAL_BITS + INTERMEDIATE_BITS;
    std::size_t offset = 0;
    for (int i = 0; i < dst_len; ++i) {
        // Whole blocks are read whatever w.count[i] says, so the weights must be padded and the
        // planes readable that far: 2 blocks read 32 samples from start[i].
        const int n = blocks[i] * VECTOR_TAPS;
        for (int c = 0; c < Channels; ++c) {
            const std::int16_t* px = planes + c * stride + w.start[i];
            std::int32_t sum = 0;
            for (int k = 0; k < n; ++k) sum += std::int32_t{weights[offset + k]} * px[k];
            dst[i * Channels + c] = static_cast<std::uint8_t>(std::clamp((sum + (1 << (shift - 1))) >> shift, 0, 255));
        }
        offset += static_cast<std::size_t>(n);
    }
}

void split_planes_rgb_portable(const std::int32_t* acc, std::int16_t* planes, std::size_t stride, int width, int shift)
{
    // The shift must be at least 1. With 14-bit vertical weights and a shift of 10, a flat 200
    // sums to 3276800 and becomes 3200, which is 200 with 4 fraction bits.
    const std::int32_t half = 1 << (shift - 1);
    std::int16_t* r = planes;
    std::int16_t* g = r + stride;
    std::int16_t* b = g + stride;
    for (int x = 0; x < width; ++x, acc += 3) {
        r[x] = static_cast<std::int16_t>((acc[0] + half) >> shift);
        g[x] = static_cast<std::int16_t>((acc[1] + half) >> shift);
        b[x] = static_cast<std::int16_t>((acc[2] + half) >> shift);
    }
}

void split_planes_grey_portable(const std::int32_t* acc, std::int16_t* planes, std::size_t, int width, int shift)
{
    const std::int32_t half = 1 << (shift - 1);
    for (int x = 0; x < width; ++x) planes[x] = static_cast<std::int16_t>((acc[x] + half) >> shift);
}

#if KESTROVA_HAVE_AVX2
// Asked here, in code built for any x86-64, not in the AVX2 unit, whose code may not run on
// this CPU at all.
bool cpu_has_avx2()
{
#if defined(_MSC_VER)
    int info[4];
    __cpuid(info, 0);
    if (info[0] < 7) return false;
    __cpuidex(info, 1, 0);
    // The OSXSAVE bit has to be tested before _xgetbv runs, since that instruction faults when the
    // system has not enabled it.
    const bool avx = (info[2] & (1 << 28)) != 0;
    const bool osxsave = (info[2] & (1 << 27)) != 0;
    // The system must save the vector registers on a switch: XCR0's SSE and AVX state bits.
    if (!avx || !osxsave || (_xgetbv(0) & 0x6) != 0x6) return false;
    __cpuidex(info, 7, 0);
    return (info[1] & (1 << 5)) != 0;  // leaf 7, EBX bit 5
#else
    return __builtin_cpu_supports("avx2");
#endif
}
#endif

// Entries are matched by position and several share one signature, so a swapped pair would still
// compile. Both vertical entries use one function because a 32-bit multiply takes either weight
// scale.
constexpr ReductionKernels PORTABLE{weighted_rows_portable,    weighted_rows_portable,     accumulate,
                                   reduce_row_rgb_portable,   reduce_row_grey_portable,   reduce_row_rgb_wide,
                                   reduce_row_grey_wide,      split_planes_rgb_portable,  split_planes_grey_portable,
                                   reduce_planes_portable<3>, reduce_planes_portable<1>};

ReductionKernels choose_kernels()
{
    const ReductionKernels portable = PORTABLE;
#if KESTROVA_HAVE_AVX2
    if (cpu_has_avx2()) {
        // Starting from a copy keeps the entries not replaced below, such as accumulate and the
        // wide rows, portable.
        ReductionKernels fast = portable;
        fast.weighted_rows = avx2::weighted_rows;
        fast.weighted_rows_narrow = avx2::weighted_rows_narrow;
        fast.reduce_row_rgb = avx2::reduce_row_rgb;
        fast.split_planes_rgb = avx2::split_planes_rgb;
        fast.split_planes_grey = avx2::split_planes_grey;
        fast.reduce_planes_rgb = avx2::reduce_planes_rgb;
        fast.reduce_planes_grey = avx2::reduce_planes_grey;
        return fast;
    }
#endif
    return portable;
}

}  // namespace

const ReductionKernels& reduction_kernels()
{
    // A local static is initialised once, even when several threads arrive together.
    static const ReductionKernels chosen = choose_kernels();
    return chosen;
}

const ReductionKernels& portable_reduction_kernels() { return PORTABLE; }

}  // namespace imaging
