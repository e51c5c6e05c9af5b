#include "imaging/hdr/sdr_mapping_avx2.h"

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

// One channel brought in (see bring_in in sdr_mapping.cpp): y + t (c - y), white at y >= 1,
// black at y <= 0, where the colour is outside the gamut at all.
KESTROVA_AVX2_INLINE __m256 brought_in(__m256 c, __m256 y, __m256 t, __m256 white, __m256 black, __m256 outside)
{
    __m256 v = _mm256_add_ps(y, _mm256_mul_ps(t, _mm256_sub_ps(c, y)));
    v = _mm256_blendv_ps(v, _mm256_set1_ps(1.0f), white);
    v = _mm256_blendv_ps(v, _mm256_setzero_ps(), black);
    return _mm256_blendv_ps(c, v, outside);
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
    const __m256 sr_luma = _mm256_set1_ps(0.2126f), sg_luma = _mm256_set1_ps(0.7152f), sb_luma = _mm256_set1_ps(0.0722f);
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
    const __m256 floor = _mm256_set1_ps(kHlgGainFloor);
    const __m256i floor_bits = _mm256_set1_epi32(static_cast<int>(std::bit_cast<std::uint32_t>(kHlgGainFloor)));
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
        if (loop.tone == ToneStep::pq) {
            const __m256i top = _mm256_max_epi32(_mm256_max_epi32(cr, cg), cb);
            const __m256 s = _mm256_i32gather_ps(loop.pq_gain, top, 4);
            r = _mm256_mul_ps(r, s), g = _mm256_mul_ps(g, s), b = _mm256_mul_ps(b, s);
        } else if (loop.tone == ToneStep::hlg) {
            __m256 ys = dot(kr, r, kg, g, kb, b);
            ys = _mm256_min_ps(_mm256_max_ps(ys, floor), one);
            const __m256i index = _mm256_srli_epi32(_mm256_sub_epi32(_mm256_castps_si256(ys), floor_bits), kHlgGainShift);
            const __m256 s = _mm256_i32gather_ps(loop.hlg_gain, index, 4);
            r = _mm256_mul_ps(r, s), g = _mm256_mul_ps(g, s), b = _mm256_mul_ps(b, s);
        }
        __m256 sr = dot(m[0], r, m[1], g, m[2], b);
        __m256 sg = dot(m[3], r, m[4], g, m[5], b);
        __m256 sb = dot(m[6], r, m[7], g, m[8], b);

        const __m256 lo = _mm256_min_ps(_mm256_min_ps(sr, sg), sb);
        const __m256 hi = _mm256_max_ps(_mm256_max_ps(sr, sg), sb);
        const __m256 below = _mm256_cmp_ps(lo, zero, _CMP_LT_OQ), above = _mm256_cmp_ps(hi, one, _CMP_GT_OQ);
        const __m256 outside = _mm256_or_ps(below, above);
        if (_mm256_movemask_ps(outside)) {
            const __m256 y = dot(sr_luma, sr, sg_luma, sg, sb_luma, sb);
            __m256 t = _mm256_blendv_ps(one, _mm256_div_ps(y, _mm256_sub_ps(y, lo)), below);
            t = _mm256_blendv_ps(t, _mm256_min_ps(t, _mm256_div_ps(_mm256_sub_ps(one, y), _mm256_sub_ps(hi, y))), above);
            const __m256 white = _mm256_cmp_ps(y, one, _CMP_GE_OQ), black = _mm256_cmp_ps(y, zero, _CMP_LE_OQ);
            sr = brought_in(sr, y, t, white, black, outside);
            sg = brought_in(sg, y, t, white, black, outside);
            sb = brought_in(sb, y, t, white, black, outside);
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
