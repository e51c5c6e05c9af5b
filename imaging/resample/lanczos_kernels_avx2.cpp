#include "imaging/resample/lanczos_kernels_avx2.h"

#include "imaging/resample/lanczos_weights.h"

#if KESTROVA_HAVE_AVX2
#include <immintrin.h>

// MSVC builds this whole file for AVX2 and needs no attribute. Nothing here is inline or a
// template shared with other files, so no AVX2 code can stand in for portable code at link time.
#if defined(_MSC_VER) && !defined(__clang__)
#define KESTROVA_AVX2_TARGET
#else
#define KESTROVA_AVX2_TARGET __attribute__((target("avx2")))
#endif

namespace imaging::avx2 {
namespace {

// Columns x0..n that a vector loop left over.
KESTROVA_AVX2_TARGET void weighted_rows_tail(std::int32_t* out, const std::uint8_t* const* rows,
                                             const std::int32_t* weights, int taps, std::size_t x0, std::size_t n)
{
    for (std::size_t x = x0; x < n; ++x) {
        std::int32_t sum = 0;
        for (int k = 0; k < taps; ++k) sum += weights[k] * static_cast<std::int32_t>(rows[k][x]);
        out[x] = sum;
    }
}

template <int Channels>
KESTROVA_AVX2_TARGET void reduce_planes(const std::int16_t* planes, std::size_t stride, std::uint8_t* dst,
                                        const AxisWeights& w, const std::int16_t* weights, const int* blocks,
                                        int dst_len)
{
    constexpr int shift = NARROW_HORIZONTAL_BITS + INTERMEDIATE_BITS;
    const __m128i half = _mm_set1_epi32(1 << (shift - 1));
    const int* start = w.start.data();
    std::size_t offset = 0;
    for (int i = 0; i < dst_len; ++i) {
        __m256i sum[3] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
        for (int b = 0; b < blocks[i]; ++b) {
            const __m256i wt = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + offset));
            offset += VECTOR_TAPS;
            for (int c = 0; c < Channels; ++c) {
                const std::int16_t* px = planes + c * stride + start[i] + b * VECTOR_TAPS;
                sum[c] = _mm256_add_epi32(sum[c], _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(px)), wt));
            }
        }
        // Fold each channel's eight partial sums into one lane: r, g, b, 0.
        const __m256i rg = _mm256_hadd_epi32(sum[0], sum[1]);
        const __m256i b0 = _mm256_hadd_epi32(sum[2], _mm256_setzero_si256());
        const __m256i folded = _mm256_hadd_epi32(rg, b0);
        __m128i total = _mm_add_epi32(_mm256_castsi256_si128(folded), _mm256_extracti128_si256(folded, 1));
        total = _mm_srai_epi32(_mm_add_epi32(total, half), shift);
        const auto bytes = static_cast<std::uint32_t>(
            _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(total, total), _mm_setzero_si128())));
        for (int c = 0; c < Channels; ++c) dst[i * Channels + c] = static_cast<std::uint8_t>(bytes >> (8 * c));
    }
}

// Eight 32-bit values, rounded down by `shift` and packed with the next eight into sixteen
// 16-bit values in order. The values fit: they are 8-bit samples with INTERMEDIATE_BITS of
// fraction, plus the filter's overshoot.
KESTROVA_AVX2_TARGET __m256i rounded_pack(__m256i a, __m256i b, __m256i half, __m128i shift)
{
    a = _mm256_sra_epi32(_mm256_add_epi32(a, half), shift);
    b = _mm256_sra_epi32(_mm256_add_epi32(b, half), shift);
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);  // packs works per 128-bit lane
}

// One channel of eight interleaved RGB pixels held in three vectors: its values sit in lanes
// that differ from vector to vector, so two blends gather them and one permutation orders them.
template <int BlendFrom1, int BlendFrom2>
KESTROVA_AVX2_TARGET __m256i gather_channel(__m256i v0, __m256i v1, __m256i v2, __m256i order)
{
    const __m256i t = _mm256_blend_epi32(_mm256_blend_epi32(v0, v1, BlendFrom1), v2, BlendFrom2);
    return _mm256_permutevar8x32_epi32(t, order);
}

}  // namespace

KESTROVA_AVX2_TARGET void split_planes_rgb(const std::int32_t* acc, std::int16_t* planes, std::size_t stride,
                                           int width, int shift)
{
    const __m256i half = _mm256_set1_epi32(1 << (shift - 1));
    const __m128i count = _mm_cvtsi32_si128(shift);
    // Value j of 24 lies in vector j / 8, lane j % 8: red takes lanes 0 3 6 of the first vector,
    // 1 4 7 of the second and 2 5 of the third; green and blue are the same pattern shifted.
    const __m256i red_order = _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5);
    const __m256i green_order = _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6);
    const __m256i blue_order = _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7);
    std::int16_t* r = planes;
    std::int16_t* g = r + stride;
    std::int16_t* b = g + stride;
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m256i channel[3][2];
        for (int half_block = 0; half_block < 2; ++half_block) {
            const std::int32_t* p = acc + (x + half_block * 8) * 3;
            const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8));
            const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16));
            channel[0][half_block] = gather_channel<0x92, 0x24>(v0, v1, v2, red_order);
            channel[1][half_block] = gather_channel<0x24, 0x49>(v0, v1, v2, green_order);
            channel[2][half_block] = gather_channel<0x49, 0x92>(v0, v1, v2, blue_order);
        }
        std::int16_t* out[3] = {r + x, g + x, b + x};
        for (int c = 0; c < 3; ++c)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[c]),
                                rounded_pack(channel[c][0], channel[c][1], half, count));
    }
    const std::int32_t rounding = 1 << (shift - 1);
    for (acc += x * 3; x < width; ++x, acc += 3) {
        r[x] = static_cast<std::int16_t>((acc[0] + rounding) >> shift);
        g[x] = static_cast<std::int16_t>((acc[1] + rounding) >> shift);
        b[x] = static_cast<std::int16_t>((acc[2] + rounding) >> shift);
    }
}

KESTROVA_AVX2_TARGET void split_planes_grey(const std::int32_t* acc, std::int16_t* planes, std::size_t, int width,
                                            int shift)
{
    const __m256i half = _mm256_set1_epi32(1 << (shift - 1));
    const __m128i count = _mm_cvtsi32_si128(shift);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + x));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + x + 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(planes + x), rounded_pack(a, b, half, count));
    }
    for (const std::int32_t rounding = 1 << (shift - 1); x < width; ++x)
        planes[x] = static_cast<std::int16_t>((acc[x] + rounding) >> shift);
}

// Two padded RGB pixels per vector: taps k and k + 1 are summed side by side, then folded.
KESTROVA_AVX2_TARGET void reduce_row_rgb(const std::int32_t* src, std::uint8_t* dst, const AxisWeights& w,
                                         int dst_len)
{
    constexpr int shift = HORIZONTAL_BITS + INTERMEDIATE_BITS;
    const __m128i half = _mm_set1_epi32(1 << (shift - 1));
    const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    const int* start = w.start.data();
    const int* count = w.count.data();
    const std::size_t* offset = w.offset.data();
    const std::int32_t* all_weights = w.weights.data();
    for (int i = 0; i < dst_len; ++i) {
        const std::int32_t* px = src + static_cast<std::ptrdiff_t>(start[i]) * 4;
        const std::int32_t* wt = all_weights + offset[i];
        const int n = count[i];
        __m256i sum2 = _mm256_setzero_si256();
        int k = 0;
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
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(sum, sum), _mm_setzero_si128());
        const std::uint32_t rgbx = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
        dst[3 * i] = static_cast<std::uint8_t>(rgbx);
        dst[3 * i + 1] = static_cast<std::uint8_t>(rgbx >> 8);
        dst[3 * i + 2] = static_cast<std::uint8_t>(rgbx >> 16);
    }
}

// Column blocks of 64 whose sums stay in registers while all the window's rows go by.
KESTROVA_AVX2_TARGET void weighted_rows(std::int32_t* __restrict out, const std::uint8_t* const* rows,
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

// Two rows at a time: their bytes interleaved and widened to 16 bits, so that one multiply-add
// instruction forms w[k] * a + w[k + 1] * b for eight pixels. Weights must fit in 16 bits.
KESTROVA_AVX2_TARGET void weighted_rows_narrow(std::int32_t* __restrict out, const std::uint8_t* const* rows,
                                               const std::int32_t* weights, int taps, std::size_t n)
{
    constexpr std::size_t block = 64;
    std::size_t x0 = 0;
    for (; x0 + block <= n; x0 += block) {
        __m256i sum[8];
        for (auto& v : sum) v = _mm256_setzero_si256();
        for (int k = 0; k < taps; k += 2) {
            const std::uint8_t* a = rows[k] + x0;
            const std::uint8_t* b = k + 1 < taps ? rows[k + 1] + x0 : a;
            const std::int32_t wb = k + 1 < taps ? weights[k + 1] : 0;
            const __m256i w = _mm256_set1_epi32(static_cast<std::int32_t>(
                (static_cast<std::uint32_t>(wb) << 16) | (static_cast<std::uint32_t>(weights[k]) & 0xFFFF)));
            for (int v = 0; v < 4; ++v) {
                const __m128i ra = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * v));
                const __m128i rb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * v));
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

KESTROVA_AVX2_TARGET void reduce_planes_rgb(const std::int16_t* planes, std::size_t stride, std::uint8_t* dst,
                                            const AxisWeights& w, const std::int16_t* weights, const int* blocks,
                                            int dst_len)
{
    reduce_planes<3>(planes, stride, dst, w, weights, blocks, dst_len);
}

KESTROVA_AVX2_TARGET void reduce_planes_grey(const std::int16_t* planes, std::size_t stride, std::uint8_t* dst,
                                             const AxisWeights& w, const std::int16_t* weights, const int* blocks,
                                             int dst_len)
{
    reduce_planes<1>(planes, stride, dst, w, weights, blocks, dst_len);
}

}  // namespace imaging::avx2
#endif
