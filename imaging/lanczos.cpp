/*
 * Shrinks an 8-bit grey or RGB image with a separable Lanczos filter in fixed-point arithmetic,
 * taking source rows one by one from the top. The RowReducer constructor turns both axes into
 * integer weight tables and picks scales and storage from their size. Each push_row feeds the
 * vertical pass, either from a ring of kept source rows or by adding into running sums. Once an
 * output row's last source row is in, finish_row rounds the sums and runs the horizontal pass into
 * output_. AVX2 or portable loops do the arithmetic, chosen at run time.
 */
#include "imaging/lanczos.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace imaging {
namespace {

// Fixed-point scales. No sum can overflow: the weights of one output sum to 1 in absolute
// value at most 1.37, and between the passes values stay within -47..302. Every output stays
// within 1 of the same filter evaluated in double precision: quantising n weights to b bits
// (the last one absorbing the rounding so they sum to exactly 1) moves a sum by at most
// n * 2^-b times half the range of the values summed, and `error_bound` adds up those moves
// for both passes, the vertical one carried through the horizontal weights, plus the
// rounding between the passes. Each pass takes the cheapest scale that keeps the bound below
// MAX_ERROR:
// - vertical: 8-bit samples times 14-bit weights in 16-bit multiply-adds for windows up to
//   NARROW_WINDOW taps, else 22-bit weights in 32-bit sums;
// - between the passes: 4 fractional bits;
// - horizontal: 14-bit weights in 16-bit multiply-adds while the bound allows, else 18-bit
//   weights in 32-bit sums, or for windows over WIDE_WINDOW taps 22-bit weights in 64 bits.
constexpr int VERTICAL_BITS = 22;
constexpr int NARROW_VERTICAL_BITS = 14;
constexpr int NARROW_WINDOW = 64;
constexpr int INTERMEDIATE_BITS = 4;
constexpr int NARROW_HORIZONTAL_BITS = 14;
constexpr int HORIZONTAL_BITS = 18;
constexpr int WIDE_HORIZONTAL_BITS = 22;
constexpr int WIDE_WINDOW = 1000;
constexpr double MAX_ERROR = 0.9;
constexpr double MAX_ABS_WEIGHT_SUM = 1.37;
constexpr int VECTOR_TAPS = 16;
// Up to this size the vertical window keeps its source rows; beyond it the constructor switches to
// running sums. An RGB row of 12000 pixels takes 36000 bytes, so 1864 taps still fit and 1865 do
// not.
constexpr std::size_t MAX_ROW_WINDOW_BYTES = 64u << 20;

// The hot loops get AVX2 variants, chosen at run time, where the toolchain can build them;
// the portable loops do the same integer arithmetic and give the same bytes.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__)
#define KESTROVA_HAVE_AVX2 1
#include <immintrin.h>
#else
#define KESTROVA_HAVE_AVX2 0
#endif

double sinc(double x)
{
    // The limit at zero is 1, where the division would give NaN. This happens whenever a source
    // sample lies exactly on an output's centre.
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

// A sinc windowed by a sinc three times as wide, and zero from a distance of 3 on, which is what
// bounds the number of taps.
double lanczos3(double x)
{
    return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

// One output row from one vertically reduced row. Samples are padded to Stride values per
// pixel (4 for RGB) so that a pixel's channels form one vector.
template <int Channels, int Stride, typename Acc, int Bits>
void reduce_row(const std::int32_t* src, std::uint8_t* dst, const AxisWeights& w, int dst_len)
{
    // Samples carry INTERMEDIATE_BITS of fraction and weights carry Bits, so one shift removes
    // both. Adding half first makes it round to nearest.
    constexpr int shift = Bits + INTERMEDIATE_BITS;
    constexpr Acc half = Acc{1} << (shift - 1);
    for (int i = 0; i < dst_len; ++i) {
        Acc sum[Stride] = {};
        const std::int32_t* px = src + static_cast<std::ptrdiff_t>(w.start[i]) * Stride;
        const std::int32_t* wt = w.weights.data() + w.offset[i];
        for (int k = 0, n = w.count[i]; k < n; ++k, px += Stride)
            for (int c = 0; c < Stride; ++c) sum[c] += Acc{wt[k]} * px[c];
        // The padding value is summed but not stored. The clamp is needed because the filter's
        // negative lobes push sums below 0 or above 255 near sharp edges.
        for (int c = 0; c < Channels; ++c)
            dst[i * Channels + c] = static_cast<std::uint8_t>(std::clamp<Acc>((sum[c] + half) >> shift, 0, 255));
    }
}

void reduce_row_rgb_portable(const std::int32_t* src, std::uint8_t* dst, const AxisWeights& w, int dst_len)
{
    // 32-bit sums suffice at this scale: the largest intermediate value, 302 * 16 = 4832, times
    // 1.37 * 2^18 is about 1.74e9, under the limit of 2.15e9. With 22-bit weights it would
    // overflow, hence the 64-bit instances in finish_row.
    reduce_row<3, 4, std::int32_t, HORIZONTAL_BITS>(src, dst, w, dst_len);
}

#if KESTROVA_HAVE_AVX2
// Two padded RGB pixels per vector: taps k and k + 1 are summed side by side, then folded.
__attribute__((target("avx2"))) void reduce_row_rgb_avx2(const std::int32_t* src, std::uint8_t* dst,
                                                         const AxisWeights& w, int dst_len)
{
    constexpr int shift = HORIZONTAL_BITS + INTERMEDIATE_BITS;
    const __m128i half = _mm_set1_epi32(1 << (shift - 1));
    // Lane indices that copy weight k over the four values of the first pixel and weight k + 1
    // over those of the second.
    const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    for (int i = 0; i < dst_len; ++i) {
        const std::int32_t* px = src + static_cast<std::ptrdiff_t>(w.start[i]) * 4;
        const std::int32_t* wt = w.weights.data() + w.offset[i];
        const int n = w.count[i];
        __m256i sum2 = _mm256_setzero_si256();
        int k = 0;
        // A window of 7 taps takes the pairs 0-1, 2-3 and 4-5 and leaves tap 6 to the single-pixel
        // step below; loading it as a pair could read past the end of the row.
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
        // Both packs saturate, first to signed 16 bits and then to 0..255, which gives the same
        // result as the clamp in reduce_row.
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(sum, sum), _mm_setzero_si128());
        const std::uint32_t rgbx = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
        dst[3 * i] = static_cast<std::uint8_t>(rgbx);
        dst[3 * i + 1] = static_cast<std::uint8_t>(rgbx >> 8);
        dst[3 * i + 2] = static_cast<std::uint8_t>(rgbx >> 16);
    }
}
#endif

void reduce_row_rgb(const std::int32_t* src, std::uint8_t* dst, const AxisWeights& w, int dst_len)
{
#if KESTROVA_HAVE_AVX2
    // The CPU is asked once, on the first call, and the answer is kept for later rows.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return reduce_row_rgb_avx2(src, dst, w, dst_len);
#endif
    reduce_row_rgb_portable(src, dst, w, dst_len);
}

void reduce_row_grey(const std::int32_t* src, std::uint8_t* dst, const AxisWeights& w, int dst_len)
{
    reduce_row<1, 1, std::int32_t, HORIZONTAL_BITS>(src, dst, w, dst_len);
}

// Adds one weighted source row to a row of sums. Even at 22 bits the sums stay within 255 * 1.37 *
// 2^22, about 1.47e9, so they fit in 32 bits. The __restrict qualifiers require that acc and row
// do not overlap.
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
    // Moving each row pointer on by x0 lets the portable loop finish the row. With n = 100 the
    // vector loops cover 64 columns and leave 36 for this.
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
        // Eight vectors of eight 32-bit sums make up one block of 64 columns.
        __m256i sum[8];
        for (auto& v : sum) v = _mm256_setzero_si256();
        for (int k = 0; k < taps; ++k) {
            const std::uint8_t* row = rows[k] + x0;
            const __m256i w = _mm256_set1_epi32(weights[k]);
            for (int v = 0; v < 8; ++v) {
                // Loads exactly eight bytes, so the last vector of a block ends at x0 + 64 and
                // never reads beyond column n.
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
            // With an odd number of taps the last row is paired with itself at weight 0, so no
            // pointer past the window is read.
            const std::uint8_t* b = k + 1 < taps ? rows[k + 1] + x0 : a;
            const std::int32_t wb = k + 1 < taps ? weights[k + 1] : 0;
            // Each 32-bit lane holds weights[k] in its low half and wb in its high half, matching
            // the order a, b of the interleaved bytes. The mask matters for negative weights: -2
            // is 0xFFFFFFFE, and its upper bits would overwrite wb.
            const __m256i w = _mm256_set1_epi32(static_cast<std::int32_t>(
                (static_cast<std::uint32_t>(wb) << 16) | (static_cast<std::uint32_t>(weights[k]) & 0xFFFF)));
            for (int v = 0; v < 4; ++v) {
                const __m128i ra = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * v));
                const __m128i rb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * v));
                // Interleaving the low halves gives pixels 0 to 7 and the high halves 8 to 15, in
                // order after widening. That is why lo goes into sum 2 * v and hi into the one
                // after it, and no reordering is needed at the store.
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

void weighted_rows(std::int32_t* out, const std::uint8_t* const* rows, const std::int32_t* weights, int taps,
                   std::size_t n, bool narrow)
{
#if KESTROVA_HAVE_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    // The narrow variant packs weights into 16 bits, so callers may set narrow only for the 14-bit
    // scale. The other two variants accept either scale, since no shift happens here: the sums
    // keep the scale of the weights and finish_row removes it.
    if (avx2 && narrow) return weighted_rows_narrow_avx2(out, rows, weights, taps, n);
    if (avx2) return weighted_rows_avx2(out, rows, weights, taps, n);
#endif
    (void)narrow;
    weighted_rows_portable(out, rows, weights, taps, n);
}

// Worst distance from the exact filter, in output levels. The factors 127.5 and 174.5 are half the
// ranges 0..255 and -47..302. With 64 vertical taps at 14 bits the first part is (0.498 + 0.031) *
// 1.37, about 0.725. At 14 bits each horizontal tap adds about 0.0107, so 16 taps give 0.896 and
// pass MAX_ERROR, while 17 give 0.906 and do not.
double error_bound(int vertical_taps, int vertical_bits, int horizontal_taps, int horizontal_bits)
{
    const double vertical = vertical_taps * std::ldexp(1.0, -vertical_bits) * 127.5;
    const double between = std::ldexp(1.0, -(INTERMEDIATE_BITS + 1));
    const double horizontal = horizontal_taps * std::ldexp(1.0, -horizontal_bits) * (302 + 47) / 2.0;
    return (vertical + between) * MAX_ABS_WEIGHT_SUM + horizontal;
}

// One output row from 16-bit planes; weights come in blocks of VECTOR_TAPS per output.
template <int Channels>
void reduce_planes_portable(const std::int16_t* planes, std::size_t stride, std::uint8_t* dst,
                            const AxisWeights& w, const std::int16_t* weights, const int* blocks, int dst_len)
{
    constexpr int shift = NARROW_HORIZONTAL_BITS + INTERMEDIATE_BITS;
    // Counts through the block-padded weights. The offsets in w belong to the unpadded table and
    // would point to the wrong place here.
    std::size_t offset = 0;
    for (int i = 0; i < dst_len; ++i) {
        // Includes the zero weights that fill the last block: a window of 20 taps reads 32
        // samples, so px must be readable that far.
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
// Same result as reduce_planes_portable, with sixteen taps of one channel per multiply-add. Each
// such step yields eight 32-bit sums of neighbouring pairs.
template <int Channels>
__attribute__((target("avx2"))) void reduce_planes_avx2(const std::int16_t* planes, std::size_t stride,
                                                        std::uint8_t* dst, const AxisWeights& w,
                                                        const std::int16_t* weights, const int* blocks, int dst_len)
{
    constexpr int shift = NARROW_HORIZONTAL_BITS + INTERMEDIATE_BITS;
    const __m128i half = _mm_set1_epi32(1 << (shift - 1));
    std::size_t offset = 0;
    for (int i = 0; i < dst_len; ++i) {
        // There are three sums even for grey, because the fold below takes three; the unused ones
        // stay zero.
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
        // The horizontal adds work within each 128-bit half, so both halves now hold a partial r,
        // g, b, 0, and adding them completes the totals.
        __m128i total = _mm_add_epi32(_mm256_castsi256_si128(folded), _mm256_extracti128_si256(folded, 1));
        total = _mm_srai_epi32(_mm_add_epi32(total, half), shift);
        const auto bytes = static_cast<std::uint32_t>(
            _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(total, total), _mm_setzero_si128())));
        // Byte c of the packed word is channel c, so grey stores just the lowest byte.
        for (int c = 0; c < Channels; ++c) dst[i * Channels + c] = static_cast<std::uint8_t>(bytes >> (8 * c));
    }
}
#endif

template <int Channels>
void reduce_planes(const std::int16_t* planes, std::size_t stride, std::uint8_t* dst, const AxisWeights& w,
                   const std::int16_t* weights, const int* blocks, int dst_len)
{
#if KESTROVA_HAVE_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return reduce_planes_avx2<Channels>(planes, stride, dst, w, weights, blocks, dst_len);
#endif
    reduce_planes_portable<Channels>(planes, stride, dst, w, weights, blocks, dst_len);
}

}  // namespace

// Returns unrounded weights that sum to 1, one for each source sample from *first on. Going from
// 100 samples to 50, output 10 has its centre at 21 and support 6, so it uses samples 15 to 26,
// twelve in all. Output 0 has its centre at 1 and would start at -5; it is cut to samples 0 to 6.
std::vector<double> lanczos_weights(int src_len, int dst_len, int i, int* first)
{
    const double f = static_cast<double>(src_len) / dst_len;
    const double centre = (i + 0.5) * f;
    // The filter is stretched by the reduction factor, so each output averages over all the source
    // detail it replaces.
    const double support = 3.0 * f;
    // Sample k has its centre at k + 0.5, hence the 0.5 in both limits and in the distance below.
    const int lo = std::max(0, static_cast<int>(std::ceil(centre - support - 0.5)));
    const int hi = std::min(src_len - 1, static_cast<int>(std::floor(centre + support - 0.5)));
    std::vector<double> w;
    double sum = 0;
    for (int k = lo; k <= hi; ++k) {
        w.push_back(lanczos3((k + 0.5 - centre) / f));
        sum += w.back();
    }
    // Dividing by the sum makes up for the taps cut off at the image edges, so borders keep their
    // brightness.
    for (double& x : w) x /= sum;
    *first = lo;
    return w;
}

// Stores the weights of all outputs one after another: output i uses count[i] weights from
// offset[i] on, applied to source samples from start[i] on.
AxisWeights quantised_weights(int src_len, int dst_len, int bits)
{
    AxisWeights out;
    out.bits = bits;
    const std::int64_t one = std::int64_t{1} << bits;
    for (int i = 0; i < dst_len; ++i) {
        int first = 0;
        const std::vector<double> w = lanczos_weights(src_len, dst_len, i, &first);
        out.start.push_back(first);
        out.count.push_back(static_cast<int>(w.size()));
        out.offset.push_back(out.weights.size());
        const std::size_t base = out.weights.size();
        std::size_t largest = base;
        std::int64_t sum = 0;
        for (double x : w) {
            out.weights.push_back(static_cast<std::int32_t>(std::llround(x * static_cast<double>(one))));
            sum += out.weights.back();
            // The largest weight takes the rounding remainder, where a small change matters least.
            // With 12 taps, each rounded by at most half a unit, that is no more than 6 units.
            if (out.weights.back() > out.weights[largest]) largest = out.weights.size() - 1;
        }
        // Exact unity gain: a flat image must stay flat at every reduction factor.
        out.weights[largest] += static_cast<std::int32_t>(one - sum);
    }
    return out;
}

RowReducer::RowReducer(int src_w, int src_h, int dst_w, int dst_h, int channels)
    : src_w_(src_w), src_h_(src_h), dst_w_(dst_w), dst_h_(dst_h), channels_(channels)
{
    // Refusing enlargement keeps the reduction factor at 1 or more, and refusing empty outputs
    // means the max_element calls below always have an element to find.
    if (dst_w < 1 || dst_h < 1 || dst_w > src_w || dst_h > src_h || (channels != 1 && channels != 3))
        throw std::invalid_argument("invalid reduction");
    // The number of taps does not depend on the scale, so the narrow table also serves to measure
    // the window. The vertical scale must be settled before the horizontal one, because its error
    // enters the bound that decides it.
    vertical_ = quantised_weights(src_h, dst_h, NARROW_VERTICAL_BITS);
    const int vertical_taps = *std::max_element(vertical_.count.begin(), vertical_.count.end());
    if (vertical_taps > NARROW_WINDOW) vertical_ = quantised_weights(src_h, dst_h, VERTICAL_BITS);

    horizontal_ = quantised_weights(src_w, dst_w, NARROW_HORIZONTAL_BITS);
    const int horizontal_taps = *std::max_element(horizontal_.count.begin(), horizontal_.count.end());
    narrow_horizontal_ =
        error_bound(vertical_taps, vertical_.bits, horizontal_taps, NARROW_HORIZONTAL_BITS) <= MAX_ERROR;
    if (!narrow_horizontal_)
        horizontal_ = quantised_weights(src_w, dst_w, horizontal_taps > WIDE_WINDOW ? WIDE_HORIZONTAL_BITS : HORIZONTAL_BITS);
    if (narrow_horizontal_) {
        for (int i = 0; i < dst_w; ++i) {
            // Rounds up to whole blocks: 20 taps become 2 blocks, with 12 zero weights at the end.
            const int blocks = (horizontal_.count[i] + VECTOR_TAPS - 1) / VECTOR_TAPS;
            narrow_blocks_.push_back(blocks);
            for (int k = 0; k < blocks * VECTOR_TAPS; ++k)
                narrow_weights_.push_back(k < horizontal_.count[i]
                                              ? static_cast<std::int16_t>(horizontal_.weights[horizontal_.offset[i] + k])
                                              : std::int16_t{0});
        }
        // Room for the last window's padding to read zeros past the row's end.
        plane_stride_ = static_cast<std::size_t>(src_w) + VECTOR_TAPS * 2;
        // Plane c starts at c * plane_stride_. finish_row fills only the first src_w values of
        // each, so the rest stay zero.
        planes_.assign(plane_stride_ * channels, 0);
    }

    const std::size_t row_bytes = static_cast<std::size_t>(src_w) * channels;
    const int taps = *std::max_element(vertical_.count.begin(), vertical_.count.end());
    windowed_ = static_cast<std::size_t>(taps) * row_bytes <= MAX_ROW_WINDOW_BYTES;
    if (windowed_) {
        // Source row r lives in slot r % taps. With 12 slots, row 30 replaces row 18, which no
        // window still to be finished can need, since none is longer than 12 rows.
        window_.assign(static_cast<std::size_t>(taps), std::vector<std::uint8_t>(row_bytes));
        window_rows_.resize(static_cast<std::size_t>(taps));
        accumulators_.assign(1, std::vector<std::int32_t>(row_bytes));
    } else {
        // The most output rows whose source windows overlap one source row.
        int ring = 1;
        // Window starts never decrease from one output to the next, so last only moves forward. In
        // a reduction from 100 to 50 rows, inner windows of 12 rows start 2 apart, so six of them
        // overlap.
        for (int j = 0, last = 0; j < dst_h; ++j) {
            const int end = vertical_.start[j] + vertical_.count[j];
            last = std::max(last, j);
            while (last + 1 < dst_h && vertical_.start[last + 1] < end) ++last;
            ring = std::max(ring, last - j + 1);
        }
        accumulators_.assign(static_cast<std::size_t>(ring), std::vector<std::int32_t>(row_bytes));
    }
    // RGB gets four values per pixel. finish_row writes three of them, and the fourth keeps its
    // initial zero.
    scaled_row_.resize(static_cast<std::size_t>(src_w) * (channels == 3 ? 4 : 1));
    output_.resize(static_cast<std::size_t>(dst_w) * dst_h * channels);
}

// With a window, this is the ring slot of the next source row, so decoding into it saves push_row
// a copy. Ask again for each row, because push_row moves on to another slot; writing through an
// old pointer would damage a row still in use.
std::uint8_t* RowReducer::row_buffer()
{
    if (windowed_) return window_[static_cast<std::size_t>(next_source_) % window_.size()].data();
    scratch_row_.resize(static_cast<std::size_t>(src_w_) * channels_);
    return scratch_row_.data();
}

void RowReducer::push_row(const std::uint8_t* row)
{
    if (next_source_ >= src_h_) throw std::logic_error("more rows than the image has");
    const int r = next_source_++;
    const std::size_t n = static_cast<std::size_t>(src_w_) * channels_;
    if (windowed_) {
        const std::size_t ring = window_.size();
        std::uint8_t* slot = window_[static_cast<std::size_t>(r) % ring].data();
        // A row decoded into the buffer from row_buffer is already in its slot.
        if (row != slot) std::copy(row, row + n, slot);
        // Window ends never decrease, so finished outputs come off in order, sometimes several at
        // once. Going from 100 rows to 50, the windows of outputs 47, 48 and 49 are all cut at the
        // last source row, so row 99 completes all three.
        while (next_output_ < dst_h_ && vertical_.start[next_output_] + vertical_.count[next_output_] - 1 <= r) {
            const int j = next_output_++;
            const int first = vertical_.start[j], taps = vertical_.count[j];
            // Lists the rows in source order, which the weights expect. With 12 slots, a window
            // from row 15 to 26 starts at slot 3 and wraps round to slot 2.
            for (int k = 0; k < taps; ++k)
                window_rows_[k] = window_[static_cast<std::size_t>(first + k) % ring].data();
            weighted_rows(accumulators_[0].data(), window_rows_.data(), &vertical_.weights[vertical_.offset[j]], taps, n,
                          vertical_.bits == NARROW_VERTICAL_BITS);
            finish_row(j, accumulators_[0].data());
        }
        return;
    }
    const std::size_t ring = accumulators_.size();

    // An output opens at the first row of its window. Its slot may hold the sums of an earlier
    // output, so it is cleared; the ring size from the constructor ensures that this earlier
    // output is already finished.
    while (opened_ < dst_h_ && vertical_.start[opened_] <= r) {
        std::fill(accumulators_[opened_ % ring].begin(), accumulators_[opened_ % ring].end(), 0);
        ++opened_;
    }
    for (int j = next_output_; j < opened_; ++j) {
        // The place of row r in output j's window, which selects its weight. One source row can
        // add to several open outputs, each with a different weight.
        const int k = r - vertical_.start[j];
        if (k < vertical_.count[j])
            accumulate(accumulators_[j % ring].data(), row, vertical_.weights[vertical_.offset[j] + k], n);
    }
    // This must follow the additions above, because the last row of a window still counts towards
    // its output.
    while (next_output_ < opened_ && vertical_.start[next_output_] + vertical_.count[next_output_] - 1 <= r) {
        finish_row(next_output_, accumulators_[next_output_ % ring].data());
        ++next_output_;
    }
}

// Rounds one row of vertical sums to INTERMEDIATE_BITS of fraction and reduces it horizontally
// into output row j. For a flat value of 200 at 14 bits, acc holds 3276800; adding 512 and
// shifting by 10 gives 3200, which is 200 * 16. The horizontal pass sums that to 3200 * 16384 and
// shifts by 18, giving 200 again.
void RowReducer::finish_row(int j, const std::int32_t* acc)
{
    const int shift = vertical_.bits - INTERMEDIATE_BITS;
    const std::int32_t half = 1 << (shift - 1);
    std::uint8_t* out = output_.data() + static_cast<std::size_t>(j) * dst_w_ * channels_;
    if (narrow_horizontal_) {
        std::int16_t* r = planes_.data();
        if (channels_ == 3) {
            std::int16_t* g = r + plane_stride_;
            std::int16_t* b = g + plane_stride_;
            // Splits the pixels into one plane per channel, so a vector load gets sixteen samples
            // of the same channel. The values lie within -47 * 16 and 302 * 16, that is -752 to
            // 4832, so 16 bits hold them.
            for (int x = 0; x < src_w_; ++x, acc += 3) {
                r[x] = static_cast<std::int16_t>((acc[0] + half) >> shift);
                g[x] = static_cast<std::int16_t>((acc[1] + half) >> shift);
                b[x] = static_cast<std::int16_t>((acc[2] + half) >> shift);
            }
            reduce_planes<3>(planes_.data(), plane_stride_, out, horizontal_, narrow_weights_.data(),
                             narrow_blocks_.data(), dst_w_);
        } else {
            for (int x = 0; x < src_w_; ++x) r[x] = static_cast<std::int16_t>((acc[x] + half) >> shift);
            reduce_planes<1>(planes_.data(), plane_stride_, out, horizontal_, narrow_weights_.data(),
                             narrow_blocks_.data(), dst_w_);
        }
        return;
    }
    if (channels_ == 3) {
        std::int32_t* padded = scaled_row_.data();
        for (int x = 0; x < src_w_; ++x, acc += 3, padded += 4) {
            padded[0] = (acc[0] + half) >> shift;
            padded[1] = (acc[1] + half) >> shift;
            padded[2] = (acc[2] + half) >> shift;
        }
    } else {
        for (int x = 0; x < src_w_; ++x) scaled_row_[x] = (acc[x] + half) >> shift;
    }

    std::uint8_t* dst = output_.data() + static_cast<std::size_t>(j) * dst_w_ * channels_;
    // reduce_row shifts by its Bits argument, so the instance chosen below must match
    // horizontal_.bits; a mismatch would scale the whole row wrongly.
    const bool wide = horizontal_.bits == WIDE_HORIZONTAL_BITS;
    if (channels_ == 3 && !wide)
        reduce_row_rgb(scaled_row_.data(), dst, horizontal_, dst_w_);
    else if (channels_ == 3)
        reduce_row<3, 4, std::int64_t, WIDE_HORIZONTAL_BITS>(scaled_row_.data(), dst, horizontal_, dst_w_);
    else if (!wide)
        reduce_row_grey(scaled_row_.data(), dst, horizontal_, dst_w_);
    else
        reduce_row<1, 1, std::int64_t, WIDE_HORIZONTAL_BITS>(scaled_row_.data(), dst, horizontal_, dst_w_);
}

}  // namespace imaging
