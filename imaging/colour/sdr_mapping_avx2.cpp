#include "imaging/colour/sdr_mapping_avx2.h"

#if KESTROVA_SDR_AVX2
#include <immintrin.h>

#include <bit>
#include <cstring>

namespace imaging::sdr {
namespace {

#define KESTROVA_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// a r + b g + c b, in that order.
KESTROVA_AVX2_INLINE __m256 dot(__m256 a, __m256 r, __m256 b, __m256 g, __m256 c, __m256 bl)
{
    return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(a, r), _mm256_mul_ps(b, g)), _mm256_mul_ps(c, bl));
}

// One channel's eight codes, as 32-bit lanes, from three loads of interleaved words.
KESTROVA_AVX2_INLINE __m256i channel(const __m128i* words, const __m128i* from)
{
    const __m128i w = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(words[0], from[0]), _mm_shuffle_epi8(words[1], from[1])),
                                   _mm_shuffle_epi8(words[2], from[2]));
    return _mm256_cvtepu16_epi32(w);
}

// The gain table's entry for each lane's value (see table_gain in sdr_mapping.cpp): max first,
// which gives the floor for NaN as the portable loop does.
KESTROVA_AVX2_INLINE __m256 table_gain(const float* table, __m256 v, __m256 floor, __m256i floor_bits, __m256 top)
{
    v = _mm256_min_ps(_mm256_max_ps(v, floor), top);
    const __m256i index = _mm256_srli_epi32(_mm256_sub_epi32(_mm256_castps_si256(v), floor_bits), kGainShift);
    return _mm256_i32gather_ps(table, index, 4);
}

// The 8-bit sRGB of linear values: max first, which gives 0 for NaN as the portable loop does.
KESTROVA_AVX2_INLINE __m256i encoded(const int* table, __m256 c)
{
    const __m256 scale = _mm256_set1_ps(65535.0f);
    const __m256 v = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(_mm256_mul_ps(c, scale), _mm256_set1_ps(0.5f)),
                                                 _mm256_setzero_ps()),
                                   scale);
    return _mm256_and_si256(_mm256_i32gather_epi32(table, _mm256_cvttps_epi32(v), 1), _mm256_set1_epi32(0xff));
}

}  // namespace

// The same operations in the same order as SdrMapping::map's loop (no fused multiply-adds on
// either side), so the bytes agree.
__attribute__((target("avx2"))) int map_blocks_avx2(const Loop& loop, const std::uint16_t* rgb16, std::uint8_t* rgb8,
                                                    int count)
{
    // Eight interleaved pixels, 24 words in three loads, into a vector per channel: each load
    // gives each channel the words it holds (-1 clears a byte), and the three are or-ed.
    const __m128i r_from[3] = {_mm_setr_epi8(0, 1, 6, 7, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
                               _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 3, 8, 9, 14, 15, -1, -1, -1, -1),
                               _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 4, 5, 10, 11)};
    const __m128i g_from[3] = {_mm_setr_epi8(2, 3, 8, 9, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
                               _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 4, 5, 10, 11, -1, -1, -1, -1, -1, -1),
                               _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 6, 7, 12, 13)};
    const __m128i b_from[3] = {_mm_setr_epi8(4, 5, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
                               _mm_setr_epi8(-1, -1, -1, -1, 0, 1, 6, 7, 12, 13, -1, -1, -1, -1, -1, -1),
                               _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 3, 8, 9, 14, 15)};
    __m256 m[9];
    for (int k = 0; k < 9; ++k) m[k] = _mm256_set1_ps(loop.matrix[k]);
    const __m256 kr = _mm256_set1_ps(loop.luma[0]), kg = _mm256_set1_ps(loop.luma[1]), kb = _mm256_set1_ps(loop.luma[2]);
    const __m256 one = _mm256_set1_ps(1.0f), knee_top = _mm256_set1_ps(kKneeTop);
    const __m256 floor = _mm256_set1_ps(kGainFloor);
    const __m256i floor_bits = _mm256_set1_epi32(static_cast<int>(std::bit_cast<std::uint32_t>(kGainFloor)));
    // 0x80 clears a byte: each 128-bit lane's four pixels, 3 bytes each, to its first 12 bytes.
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -128, -128, -128, -128, 0, 1, 2, 4, 5,
                                          6, 8, 9, 10, 12, 13, 14, -128, -128, -128, -128);
    const auto* encode = reinterpret_cast<const int*>(loop.encode);

    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const std::uint16_t* in = rgb16 + 3 * static_cast<std::ptrdiff_t>(i);
        const __m128i words[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16))};
        const __m256i cr = channel(words, r_from), cg = channel(words, g_from), cb = channel(words, b_from);
        __m256 r = _mm256_i32gather_ps(loop.linear, cr, 4);
        __m256 g = _mm256_i32gather_ps(loop.linear, cg, 4);
        __m256 b = _mm256_i32gather_ps(loop.linear, cb, 4);
        if (loop.tone == ToneStep::hlg) {
            const __m256 s = table_gain(loop.hlg_gain, dot(kr, r, kg, g, kb, b), floor, floor_bits, one);
            r = _mm256_mul_ps(r, s), g = _mm256_mul_ps(g, s), b = _mm256_mul_ps(b, s);
        }
        __m256 sr = dot(m[0], r, m[1], g, m[2], b);
        __m256 sg = dot(m[3], r, m[4], g, m[5], b);
        __m256 sb = dot(m[6], r, m[7], g, m[8], b);
        if (loop.tone != ToneStep::none) {
            const __m256 top = _mm256_max_ps(_mm256_max_ps(sr, sg), sb);
            const __m256 s = table_gain(loop.knee_gain, top, floor, floor_bits, knee_top);
            sr = _mm256_mul_ps(sr, s), sg = _mm256_mul_ps(sg, s), sb = _mm256_mul_ps(sb, s);
        }
        const __m256i pixels =
            _mm256_or_si256(_mm256_or_si256(encoded(encode, sr), _mm256_slli_epi32(encoded(encode, sg), 8)),
                            _mm256_slli_epi32(encoded(encode, sb), 16));
        const __m256i packed = _mm256_shuffle_epi8(pixels, pack);
        std::uint8_t* out = rgb8 + 3 * static_cast<std::ptrdiff_t>(i);
        // The low lane's 16 bytes, whose last four the high lane's 12 then overwrite.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
        alignas(16) std::uint8_t upper[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(upper), _mm256_extracti128_si256(packed, 1));
        std::memcpy(out + 12, upper, 12);
    }
    return i;
}

}  // namespace imaging::sdr
#endif
