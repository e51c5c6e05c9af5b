/*
 * Resamples images in fixed point: a vertical pass turns a window of 8-bit source rows into one
 * row of 32-bit weighted sums, and a horizontal pass filters a reduced row into rounded, clamped
 * bytes. The horizontal pass reads either interleaved 32-bit samples or separate 16-bit planes.
 * The AVX2 routines do the same arithmetic as portable ones, and callers reach both through one
 * table of function pointers, filled on first use to suit the processor.
 */
#include "imaging/lanczos_kernels.h"

#include <algorithm>
#include <vector>

// AVX2 variants where the toolchain can build them.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__)
#define KESTROVA_HAVE_AVX2 1
#include <immintrin.h>
#else
#define KESTROVA_HAVE_AVX2 0
#endif


namespace imaging {
namespace {

// One output row from one vertically reduced row. Samples are padded to Stride values per
// pixel (4 for RGB) so that a pixel's channels form one vector.
template <int Channels, int Stride, typename Acc, int Bits>
void reduce_row(const std::int32_t* src, std::uint8_t* dst, const AxisWeights& w, int dst_len)
{
    // The shift takes off the fraction bits of the weights and of the samples together, and half
    // makes it round to nearest. With a shift of 4, a sum of 40 (2.5) gives (40 + 8) >> 4 = 3.
    constexpr int shift = Bits + INTERMEDIATE_BITS;
    constexpr Acc half = Acc{1} << (shift - 1);
    for (int i = 0; i < dst_len; ++i) {
        Acc sum[Stride] = {};
        const std::int32_t* px = src + static_cast<std::ptrdiff_t>(w.start[i]) * Stride;
        const std::int32_t* wt = w.weights.data() + w.offset[i];
        // Each partial sum must fit Acc. With a stride of 4 the padding channel is summed too,
        // which keeps the inner loop one vector wide, but it is never written out.
        for (int k = 0, n = w.count[i]; k < n; ++k, px += Stride)
            for (int c = 0; c < Stride; ++c) sum[c] += Acc{wt[k]} * px[c];
        // Negative weights can push a result below 0 or above 255, and a bare cast would wrap it:
        // 260 would come out as 4.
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

// Weights must be scaled by WIDE_HORIZONTAL_BITS here, since that is what the shift removes;
// products and sums are formed in 64 bits.
void reduce_row_rgb_wide(const std::int32_t* src, std::uint8_t* dst, const AxisWeights& w, int dst_len)
{
    reduce_row<3, 4, std::int64_t, WIDE_HORIZONTAL_BITS>(src, dst, w, dst_len);
}

void reduce_row_grey_wide(const std::int32_t* src, std::uint8_t* dst, const AxisWeights& w, int dst_len)
{
    reduce_row<1, 1, std::int64_t, WIDE_HORIZONTAL_BITS>(src, dst, w, dst_len);
}

#if KESTROVA_HAVE_AVX2
// Two padded RGB pixels per vector: taps k and k + 1 are summed side by side, then folded.
__attribute__((target("avx2"))) void reduce_row_rgb_avx2(const std::int32_t* src, std::uint8_t* dst,
                                                         const AxisWeights& w, int dst_len)
{
    constexpr int shift = HORIZONTAL_BITS + INTERMEDIATE_BITS;
    const __m128i half = _mm_set1_epi32(1 << (shift - 1));
    const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    for (int i = 0; i < dst_len; ++i) {
        const std::int32_t* px = src + static_cast<std::ptrdiff_t>(w.start[i]) * 4;
        const std::int32_t* wt = w.weights.data() + w.offset[i];
        const int n = w.count[i];
        __m256i sum2 = _mm256_setzero_si256();
        int k = 0;
        // Five taps make pairs 0-1 and 2-3 and leave k at 4 for the single-pixel step below. The
        // 8-byte load of weights reads just the two in use.
        for (; k + 1 < n; k += 2) {
            const __m256i pair = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px + 4 * k));
            const __m256i weights = _mm256_permutevar8x32_epi32(
                _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(wt + k))), spread);
            sum2 = _mm256_add_epi32(sum2, _mm256_mullo_epi32(pair, weights));
        }
        __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(sum2), _mm256_extracti128_si256(sum2, 1));
        if (k < n)
            sum = _mm_add_epi32(sum, _mm_mullo_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 4 * k)),
                                                     _mm_set1_epi32(wt[k])));
        sum = _mm_srai_epi32(_mm_add_epi32(sum, half), shift);
        // The two saturating packs do the work of the portable clamp: 70000 becomes 32767 and then
        // 255, while -5 stays -5 and then becomes 0.
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(sum, sum), _mm_setzero_si128());
        const std::uint32_t rgbx = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
        // Three single-byte stores, because a 4-byte store at the last pixel would write past the
        // row's 3 * dst_len bytes.
        dst[3 * i] = static_cast<std::uint8_t>(rgbx);
        dst[3 * i + 1] = static_cast<std::uint8_t>(rgbx >> 8);
        dst[3 * i + 2] = static_cast<std::uint8_t>(rgbx >> 16);
    }
}
#endif

// Adds to whatever acc already holds, so a caller starting a new sum must clear it first. The two
// buffers must not overlap.
void accumulate(std::int32_t* __restrict acc, const std::uint8_t* __restrict row, std::int32_t weight, std::size_t n)
{
    for (std::size_t x = 0; x < n; ++x) acc[x] += weight * static_cast<std::int32_t>(row[x]);
}

// out = sum of weight[k] * rows[k]: the vertical pass, where most of the time goes.
void weighted_rows_portable(std::int32_t* __restrict out, const std::uint8_t* const* rows,
                            const std::int32_t* weights, int taps, std::size_t n)
{
    std::fill(out, out + n, 0);
    for (int k = 0; k < taps; ++k) accumulate(out, rows[k], weights[k], n);
}

// Columns x0..n that a vector loop left over.
[[maybe_unused]] void weighted_rows_tail(std::int32_t* out, const std::uint8_t* const* rows,
                                         const std::int32_t* weights, int taps, std::size_t x0, std::size_t n)
{
    // Returning here spares the allocation when n is a multiple of the block. Otherwise the row
    // pointers are copied before they are moved, leaving the caller's array alone. For n = 200, x0
    // is 192 and 8 columns remain.
    if (x0 >= n) return;
    std::vector<const std::uint8_t*> rest(rows, rows + taps);
    for (auto& r : rest) r += x0;
    weighted_rows_portable(out + x0, rest.data(), weights, taps, n - x0);
}

#if KESTROVA_HAVE_AVX2
// Column blocks of 64 whose sums stay in registers while all the window's rows go by.
__attribute__((target("avx2"))) void weighted_rows_avx2(std::int32_t* __restrict out, const std::uint8_t* const* rows,
                                                        const std::int32_t* weights, int taps, std::size_t n)
{
    constexpr std::size_t block = 64;
    std::size_t x0 = 0;
    for (; x0 + block <= n; x0 += block) {
        __m256i sum[8];
        for (auto& v : sum) v = _mm256_setzero_si256();
        for (int k = 0; k < taps; ++k) {
            const std::uint8_t* row = rows[k] + x0;
            const __m256i w = _mm256_set1_epi32(weights[k]);
            for (int v = 0; v < 8; ++v) {
                const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 8 * v));
                sum[v] = _mm256_add_epi32(sum[v], _mm256_mullo_epi32(w, _mm256_cvtepu8_epi32(bytes)));
            }
        }
        for (int v = 0; v < 8; ++v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x0 + 8 * v), sum[v]);
    }
    weighted_rows_tail(out, rows, weights, taps, x0, n);
}
#endif

#if KESTROVA_HAVE_AVX2
// Two rows at a time: their bytes interleaved and widened to 16 bits, so that one multiply-add
// instruction forms w[k] * a + w[k + 1] * b for eight pixels. Weights must fit in 16 bits.
__attribute__((target("avx2"))) void weighted_rows_narrow_avx2(std::int32_t* __restrict out,
                                                               const std::uint8_t* const* rows,
                                                               const std::int32_t* weights, int taps,
                                                               std::size_t n)
{
    constexpr std::size_t block = 64;
    std::size_t x0 = 0;
    for (; x0 + block <= n; x0 += block) {
        __m256i sum[8];
        for (auto& v : sum) v = _mm256_setzero_si256();
        for (int k = 0; k < taps; k += 2) {
            const std::uint8_t* a = rows[k] + x0;
            // With an odd number of taps the last row is paired with itself at weight 0, so
            // rows[taps] is never read and the extra products add nothing.
            const std::uint8_t* b = k + 1 < taps ? rows[k + 1] + x0 : a;
            const std::int32_t wb = k + 1 < taps ? weights[k + 1] : 0;
            // Weight k goes in the low half and k + 1 in the high half, matching the byte order
            // below. The mask keeps a negative weight's sign bits out of the other half: -2 and 5
            // pack to 0x0005FFFE.
            const __m256i w = _mm256_set1_epi32(static_cast<std::int32_t>(
                (static_cast<std::uint32_t>(wb) << 16) | (static_cast<std::uint32_t>(weights[k]) & 0xFFFF)));
            for (int v = 0; v < 4; ++v) {
                const __m128i ra = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * v));
                const __m128i rb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * v));
                // Interleaving in 128 bits before widening keeps the columns in order: of these
                // 16, lo holds columns 0 to 7 and hi 8 to 15, so the sums can be stored straight
                // through.
                const __m256i lo = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(ra, rb));
                const __m256i hi = _mm256_cvtepu8_epi16(_mm_unpackhi_epi8(ra, rb));
                sum[2 * v] = _mm256_add_epi32(sum[2 * v], _mm256_madd_epi16(lo, w));
                sum[2 * v + 1] = _mm256_add_epi32(sum[2 * v + 1], _mm256_madd_epi16(hi, w));
            }
        }
        for (int v = 0; v < 8; ++v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x0 + 8 * v), sum[v]);
    }
    weighted_rows_tail(out, rows, weights, taps, x0, n);
}
#endif

// One output row from 16-bit planes; weights come in blocks of VECTOR_TAPS per output.
template <int Channels>
void reduce_planes_portable(const std::int16_t* planes, std::size_t stride, std::uint8_t* dst,
                            const AxisWeights& w, const std::int16_t* weights, const int* blocks, int dst_len)
{
    constexpr int shift = NARROW_HORIZONTAL_BITS + INTERMEDIATE_BITS;
    // Weights are consumed in sequence, so offset runs on from one output to the next and w
    // supplies only the start.
    std::size_t offset = 0;
    for (int i = 0; i < dst_len; ++i) {
        // This counts whole blocks, so each plane must be readable for n samples from the start,
        // even where the filter needs fewer.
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

#if KESTROVA_HAVE_AVX2
template <int Channels>
__attribute__((target("avx2"))) void reduce_planes_avx2(const std::int16_t* planes, std::size_t stride,
                                                        std::uint8_t* dst, const AxisWeights& w,
                                                        const std::int16_t* weights, const int* blocks, int dst_len)
{
    constexpr int shift = NARROW_HORIZONTAL_BITS + INTERMEDIATE_BITS;
    const __m128i half = _mm_set1_epi32(1 << (shift - 1));
    std::size_t offset = 0;
    for (int i = 0; i < dst_len; ++i) {
        // The grey version uses only the first sum; the other two stay zero so that the same fold
        // serves both.
        __m256i sum[3] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
        for (int b = 0; b < blocks[i]; ++b) {
            const __m256i wt = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + offset));
            offset += VECTOR_TAPS;
            for (int c = 0; c < Channels; ++c) {
                const std::int16_t* px = planes + c * stride + w.start[i] + b * VECTOR_TAPS;
                sum[c] = _mm256_add_epi32(sum[c], _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(px)), wt));
            }
        }
        // Fold each channel's eight partial sums into one lane: r, g, b, 0.
        const __m256i rg = _mm256_hadd_epi32(sum[0], sum[1]);
        const __m256i b0 = _mm256_hadd_epi32(sum[2], _mm256_setzero_si256());
        const __m256i folded = _mm256_hadd_epi32(rg, b0);
        // Horizontal adds work within each 128-bit half, so folded holds r, g, b, 0 twice, each
        // from four partial sums; adding the halves completes the totals.
        __m128i total = _mm_add_epi32(_mm256_castsi256_si128(folded), _mm256_extracti128_si256(folded, 1));
        total = _mm_srai_epi32(_mm_add_epi32(total, half), shift);
        const auto bytes = static_cast<std::uint32_t>(
            _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(total, total), _mm_setzero_si128())));
        for (int c = 0; c < Channels; ++c) dst[i * Channels + c] = static_cast<std::uint8_t>(bytes >> (8 * c));
    }
}
#endif

ReductionKernels choose_kernels()
{
    // Filled by position, so the order must follow the members of ReductionKernels. The portable
    // vertical routine takes both of the first two places, as its 32-bit multiply handles narrow
    // weights as well.
    ReductionKernels portable{weighted_rows_portable,   weighted_rows_portable,  accumulate,
                              reduce_row_rgb_portable,  reduce_row_grey_portable, reduce_row_rgb_wide,
                              reduce_row_grey_wide,     reduce_planes_portable<3>, reduce_planes_portable<1>};
#if KESTROVA_HAVE_AVX2
    // The AVX2 routines are compiled in whatever the build's baseline, so the processor must be
    // asked at run time before one is called. Entries not replaced here stay portable.
    if (__builtin_cpu_supports("avx2")) {
        ReductionKernels avx2 = portable;
        avx2.weighted_rows = weighted_rows_avx2;
        avx2.weighted_rows_narrow = weighted_rows_narrow_avx2;
        avx2.reduce_row_rgb = reduce_row_rgb_avx2;
        avx2.reduce_planes_rgb = reduce_planes_avx2<3>;
        avx2.reduce_planes_grey = reduce_planes_avx2<1>;
        return avx2;
    }
#endif
    return portable;
}

}  // namespace

const ReductionKernels& reduction_kernels()
{
    // A function-local static is initialised once even if several threads arrive together, and the
    // reference stays valid for later calls.
    static const ReductionKernels chosen = choose_kernels();
    return chosen;
}

}  // namespace imaging
