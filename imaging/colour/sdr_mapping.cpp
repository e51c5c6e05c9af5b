#include "imaging/colour/sdr_mapping.h"

#include "imaging/colour/sdr_mapping_avx2.h"

#include <algorithm>
#include <bit>
#include <cmath>

// The chain, per pixel, all in linear light after the first step:
//   1. each code value to linear light through a table of its transfer (SDR: the sRGB curve,
//      the way the photos without a description are shown; PQ: the ST 2084 EOTF in cd/m²
//      divided by 203; HLG: the BT.2100 inverse OETF, scene light 0..1);
//   2. HLG only: the BT.2100 OOTF of a 1000 cd/m² display, a gain from the scene luminance,
//      which gives display light as PQ's is (divided by 203);
//   3. the source primaries to sRGB's, one 3x3 matrix (with a Bradford adaptation where the
//      source white is not D65), as an ICC profile of the same primaries converts through lcms2
//      with relative colorimetric rendering;
//   4. HDR only: the BT.2390 knee, a gain common to the three channels taken from the largest of
//      them in sRGB's primaries, so that a colour sRGB can show keeps its chromaticity exactly
//      and no channel passes white below the peak (below);
//   5. each channel clipped to 0..1, as lcms2 clips what sRGB cannot hold, the sRGB transfer
//      and the rounding to 8 bits, one table.
// Steps 1, 2 and 5 are tables built once, the knee's once per photo (as it depends on the peak);
// step 3 is a few multiplications. That is exact to well within one 8-bit step, where a 3D table
// would have to interpolate across the clipping's edges. Where the CPU has AVX2 the same steps
// run eight pixels at a time (sdr_mapping_avx2.*), with gathers from the same tables.

namespace imaging {
namespace {

constexpr int kCodes = 65536;
constexpr double kCodeMax = 65535.0;
// HDR reference white, which becomes SDR white (BT.2408).
constexpr double kReferenceWhite = 203.0;

double srgb_to_linear(double v)
{
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double linear_to_srgb(double v)
{
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

// ST 2084: signal 0..1 to cd/m², and back.
constexpr double kPqM1 = 2610.0 / 16384, kPqM2 = 2523.0 / 4096 * 128;
constexpr double kPqC1 = 3424.0 / 4096, kPqC2 = 2413.0 / 4096 * 32, kPqC3 = 2392.0 / 4096 * 32;

double pq_eotf(double e)
{
    const double p = std::pow(e, 1 / kPqM2);
    return 10000 * std::pow(std::max(p - kPqC1, 0.0) / (kPqC2 - kPqC3 * p), 1 / kPqM1);
}

double pq_inverse_eotf(double nits)
{
    const double y = std::pow(std::clamp(nits / 10000, 0.0, 1.0), kPqM1);
    return std::pow((kPqC1 + kPqC2 * y) / (1 + kPqC3 * y), kPqM2);
}

// BT.2100 HLG: signal 0..1 to scene light 0..1.
double hlg_inverse_oetf(double e)
{
    constexpr double a = 0.17883277, b = 1 - 4 * a;
    const double c = 0.5 - a * std::log(4 * a);
    return e <= 0.5 ? e * e / 3 : (std::exp((e - c) / a) + b) / 12;
}

using Table = std::vector<float>;

template <typename F>
Table code_table(F to_linear)
{
    Table t(kCodes);
    for (int i = 0; i < kCodes; ++i) t[i] = static_cast<float>(to_linear(i / kCodeMax));
    return t;
}

const float* linear_table(int transfer)
{
    switch (transfer) {
    case 16: {
        static const Table pq = code_table([](double e) { return pq_eotf(e) / kReferenceWhite; });
        return pq.data();
    }
    case 18: {
        static const Table hlg = code_table(hlg_inverse_oetf);
        return hlg.data();
    }
    case 8: {
        static const Table linear = code_table([](double e) { return e; });
        return linear.data();
    }
    case 4: {
        static const Table gamma22 = code_table([](double e) { return std::pow(e, 2.2); });
        return gamma22.data();
    }
    case 5: {
        static const Table gamma28 = code_table([](double e) { return std::pow(e, 2.8); });
        return gamma28.data();
    }
    default: {
        static const Table srgb = code_table(srgb_to_linear);
        return srgb.data();
    }
    }
}

// Linear 0..1, in steps of 1/65535, to 8-bit sRGB. The steepest part of the curve (12.92 at
// black) moves 0.05 of an 8-bit step per table step, so the table adds no error worth a step.
const std::uint8_t* srgb_encode_table()
{
    static const std::vector<std::uint8_t> table = [] {
        std::vector<std::uint8_t> t(sdr::kEncodeEntries + sdr::kEncodePadding);
        for (int i = 0; i < kCodes; ++i)
            t[i] = static_cast<std::uint8_t>(std::lround(255 * linear_to_srgb(i / kCodeMax)));
        return t;
    }();
    return table.data();
}

// HLG's OOTF for the 1000 cd/m² display BT.2408 converts for: display light = 1000 Ys^0.2 E
// (system gamma 1.2, no black lift), divided by 203 as PQ's is, so that 75% HLG lands where
// 203 cd/m² PQ does. The gain 1000/203 Ys^0.2 comes from a table indexed by the float bits of
// Ys, its exponent and top 10 mantissa bits, each entry taken at the middle of its bin: within
// 2^-11 of Ys, 0.01% of the gain. Below 2^-24 (darker than any 16-bit HLG code gives but black)
// the gain of 2^-24 serves.
using sdr::kGainFloor;
using sdr::kGainShift;
using sdr::kKneeTop;
const std::uint32_t kGainBase = std::bit_cast<std::uint32_t>(kGainFloor);

// A table over the float bits of [kGainFloor, top], as above, of `gain` at each bin's middle.
template <typename F>
Table float_bits_table(float top, F gain)
{
    const std::uint32_t last = (std::bit_cast<std::uint32_t>(top) - kGainBase) >> kGainShift;
    Table t(last + 1);
    for (std::uint32_t i = 0; i <= last; ++i) {
        const std::uint32_t bits = kGainBase + (i << kGainShift) + (1u << (kGainShift - 1));
        t[i] = static_cast<float>(gain(i == last ? top : static_cast<double>(std::bit_cast<float>(bits))));
    }
    return t;
}

inline float table_gain(const float* table, float v, float top)
{
    // max first: NaN, which no table gives, would take the floor's entry.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(std::min(std::max(kGainFloor, v), top));
    return table[(bits - kGainBase) >> kGainShift];
}

const float* hlg_gain_table()
{
    static const Table table =
        float_bits_table(1.0f, [](double ys) { return 1000 / kReferenceWhite * std::pow(ys, 1.2 - 1); });
    return table.data();
}

// The peak the PQ knee compresses toward: the content's peak (clli) when the file gives one,
// as nothing in the picture is brighter, but never above the mastering display's (mdcv);
// 1000 cd/m² when the file says neither. HLG's is its nominal display's, 1000 cd/m².
double pq_peak(HdrLuminance luminance)
{
    double peak = luminance.mastering_peak > 0 ? luminance.mastering_peak : 0;
    if (luminance.content_peak > 0) peak = peak > 0 ? std::min(peak, luminance.content_peak) : luminance.content_peak;
    return std::min(peak > 0 ? peak : 1000.0, 10000.0);
}

// BT.2390's EETF from [0, peak] cd/m² onto [0, 203]: identity on the PQ signal up to the knee
// KS = 1.5 maxLum - 0.5, a Hermite spline from there to the peak, which lands on 203 (source
// and target black 0). It is applied to maxRGB, the largest of a pixel's three components in
// sRGB's primaries (the same as applying it to their largest PQ signal, PQ being monotonic),
// and the linear ratio out/in scales all three channels: hue and saturation stay, and no
// channel passes SDR white below the peak. Brighter than the peak lands on 203 (then white).
// Indexed by the float bits of maxRGB (SDR white 1) as the HLG table is, up to kKneeTop, more
// than 10,000 cd/m² of BT.2020's red gives in sRGB's primaries: the gain's relative slope is
// under 1, so a bin's width of 2^-10 moves a value by 0.05% at most.
std::shared_ptr<const Table> knee_gain_table(double peak)
{
    const double black = pq_inverse_eotf(0);
    const double span = pq_inverse_eotf(peak) - black;
    const double max_lum = (pq_inverse_eotf(kReferenceWhite) - black) / span;
    const double ks = 1.5 * max_lum - 0.5;
    return std::make_shared<const Table>(float_bits_table(kKneeTop, [&](double light) {
        const double nits = light * kReferenceWhite;
        const double e1 = std::min((pq_inverse_eotf(nits) - black) / span, 1.0);
        if (e1 <= ks) return 1.0;
        const double t = (e1 - ks) / (1 - ks);
        const double t2 = t * t, t3 = t2 * t;
        const double e2 =
            (2 * t3 - 3 * t2 + 1) * ks + (t3 - 2 * t2 + t) * (1 - ks) + (-2 * t3 + 3 * t2) * max_lum;
        return pq_eotf(e2 * span + black) / nits;
    }));
}

// Primaries and white of the H.273 codes that are converted, as CIE xy.
struct Chromaticities {
    double rx, ry, gx, gy, bx, by, wx, wy;
};

constexpr double kD65x = 0.3127, kD65y = 0.3290;

std::optional<Chromaticities> chromaticities(int primaries)
{
    switch (primaries) {
    case 1: return Chromaticities{0.640, 0.330, 0.300, 0.600, 0.150, 0.060, kD65x, kD65y};
    case 5: return Chromaticities{0.640, 0.330, 0.290, 0.600, 0.150, 0.060, kD65x, kD65y};
    case 6:
    case 7: return Chromaticities{0.630, 0.340, 0.310, 0.595, 0.155, 0.070, kD65x, kD65y};
    case 9: return Chromaticities{0.708, 0.292, 0.170, 0.797, 0.131, 0.046, kD65x, kD65y};
    case 11: return Chromaticities{0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.314, 0.351};
    case 12: return Chromaticities{0.680, 0.320, 0.265, 0.690, 0.150, 0.060, kD65x, kD65y};
    case 22: return Chromaticities{0.630, 0.340, 0.295, 0.605, 0.155, 0.077, kD65x, kD65y};
    default: return std::nullopt;
    }
}

using Matrix = std::array<double, 9>;

Matrix multiply(const Matrix& a, const Matrix& b)
{
    Matrix m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k) m[r * 3 + c] += a[r * 3 + k] * b[k * 3 + c];
    return m;
}

Matrix inverse(const Matrix& m)
{
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    return {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
            (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
            (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
}

std::array<double, 3> xyz(double x, double y) { return {x / y, 1.0, (1 - x - y) / y}; }

// RGB to XYZ: the primaries' XYZ scaled so that RGB 1,1,1 is the white.
Matrix rgb_to_xyz(const Chromaticities& p)
{
    const auto r = xyz(p.rx, p.ry), g = xyz(p.gx, p.gy), b = xyz(p.bx, p.by), w = xyz(p.wx, p.wy);
    const Matrix primaries{r[0], g[0], b[0], r[1], g[1], b[1], r[2], g[2], b[2]};
    const Matrix inv = inverse(primaries);
    const double sr = inv[0] * w[0] + inv[1] * w[1] + inv[2] * w[2];
    const double sg = inv[3] * w[0] + inv[4] * w[1] + inv[5] * w[2];
    const double sb = inv[6] * w[0] + inv[7] * w[1] + inv[8] * w[2];
    return {r[0] * sr, g[0] * sg, b[0] * sb, r[1] * sr, g[1] * sg, b[1] * sb, r[2] * sr, g[2] * sg, b[2] * sb};
}

// Bradford adaptation of XYZ from one white to D65.
Matrix adapt_to_d65(double wx, double wy)
{
    if (wx == kD65x && wy == kD65y) return {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const Matrix bradford{0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
    const auto cone = [&](std::array<double, 3> w) {
        return std::array<double, 3>{bradford[0] * w[0] + bradford[1] * w[1] + bradford[2] * w[2],
                                     bradford[3] * w[0] + bradford[4] * w[1] + bradford[5] * w[2],
                                     bradford[6] * w[0] + bradford[7] * w[1] + bradford[8] * w[2]};
    };
    const auto from = cone(xyz(wx, wy)), to = cone(xyz(kD65x, kD65y));
    const Matrix scale{to[0] / from[0], 0, 0, 0, to[1] / from[1], 0, 0, 0, to[2] / from[2]};
    return multiply(inverse(bradford), multiply(scale, bradford));
}

// Clips to 0..1 as it encodes: what sRGB cannot hold goes to its nearest edge channel by
// channel, as lcms2 clips it.
inline std::uint8_t encode(const std::uint8_t* table, float v)
{
    // Clamped as a whole number, which compilers do without branches (saturated colours clip
    // one way or the other unpredictably, and branches then cost a third of the loop). The value
    // is finite and far inside int's range: the tables hold finite values below 50, and the
    // matrix and gains multiply them by a few units at most.
    const int scaled = static_cast<int>(v * 65535.0f + 0.5f);
    return table[std::clamp(scaled, 0, 65535)];
}

}  // namespace

std::optional<SdrMapping> SdrMapping::make(ColourDescription colour, HdrLuminance luminance)
{
    const bool hdr = colour.transfer == 16 || colour.transfer == 18;
    // HDR streams that leave the primaries unspecified are BT.2020 in practice.
    const int primaries = colour.primaries == 2 && hdr ? 9 : colour.primaries;
    const auto source = chromaticities(primaries);
    // sRGB-coded: sRGB primaries (or ones that are not known) and a transfer drawn as sRGB.
    const bool srgb_curve = colour.transfer != 4 && colour.transfer != 5 && colour.transfer != 8;
    if (!hdr && srgb_curve && (!source || primaries == 1)) return std::nullopt;

    SdrMapping m;
    m.tone_ = colour.transfer == 16 ? Tone::pq : colour.transfer == 18 ? Tone::hlg : Tone::none;
    m.linear_ = linear_table(colour.transfer);
    const double peak = colour.transfer == 18 ? 1000.0 : pq_peak(luminance);
    // A peak at or below SDR white leaves nothing to compress: what passes it clips.
    if (m.tone_ == Tone::pq && peak <= kReferenceWhite) m.tone_ = Tone::none;
    if (m.tone_ != Tone::none) m.knee_ = knee_gain_table(peak);
    const Chromaticities from = source.value_or(*chromaticities(1));
    const Matrix to_xyz = multiply(adapt_to_d65(from.wx, from.wy), rgb_to_xyz(from));
    const Matrix to_srgb = multiply(inverse(rgb_to_xyz(*chromaticities(1))), to_xyz);
    // The source's own luminance coefficients: the Y row of its RGB-to-XYZ (for BT.2020
    // 0.2627, 0.6780, 0.0593, as BT.2100 gives them).
    const Matrix own = rgb_to_xyz(from);
    m.luma_ = {static_cast<float>(own[3]), static_cast<float>(own[4]), static_cast<float>(own[5])};
    for (int i = 0; i < 9; ++i) m.to_srgb_[i] = static_cast<float>(to_srgb[i]);
    return m;
}

void SdrMapping::map(const std::uint16_t* rgb16, std::uint8_t* rgb8, int count) const
{
    const float* lin = linear_;
    const std::uint8_t* out_table = srgb_encode_table();
    const float* knee = knee_ ? knee_->data() : nullptr;
    const float* hlg = tone_ == Tone::hlg ? hlg_gain_table() : nullptr;
#if KESTROVA_SDR_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        sdr::Loop loop{tone_ == Tone::pq ? sdr::ToneStep::pq : tone_ == Tone::hlg ? sdr::ToneStep::hlg : sdr::ToneStep::none,
                       lin, knee, hlg, out_table, {}, {}};
        std::copy(to_srgb_.begin(), to_srgb_.end(), loop.matrix);
        std::copy(luma_.begin(), luma_.end(), loop.luma);
        const int done = sdr::map_blocks_avx2(loop, rgb16, rgb8, count);
        rgb16 += 3 * static_cast<std::ptrdiff_t>(done);
        rgb8 += 3 * static_cast<std::ptrdiff_t>(done);
        count -= done;
    }
#endif
    const float m0 = to_srgb_[0], m1 = to_srgb_[1], m2 = to_srgb_[2], m3 = to_srgb_[3], m4 = to_srgb_[4],
                m5 = to_srgb_[5], m6 = to_srgb_[6], m7 = to_srgb_[7], m8 = to_srgb_[8];
    const float kr = luma_[0], kg = luma_[1], kb = luma_[2];
    const auto run = [&]<Tone tone>() {
        for (int i = 0; i < count; ++i, rgb16 += 3, rgb8 += 3) {
            float r = lin[rgb16[0]], g = lin[rgb16[1]], b = lin[rgb16[2]];
            if constexpr (tone == Tone::hlg) {
                const float s = table_gain(hlg, kr * r + kg * g + kb * b, 1.0f);
                r *= s, g *= s, b *= s;
            }
            float sr = m0 * r + m1 * g + m2 * b;
            float sg = m3 * r + m4 * g + m5 * b;
            float sb = m6 * r + m7 * g + m8 * b;
            if constexpr (tone != Tone::none) {
                const float s = table_gain(knee, std::max(std::max(sr, sg), sb), kKneeTop);
                sr *= s, sg *= s, sb *= s;
            }
            rgb8[0] = encode(out_table, sr);
            rgb8[1] = encode(out_table, sg);
            rgb8[2] = encode(out_table, sb);
        }
    };
    switch (tone_) {
    case Tone::none: run.operator()<Tone::none>(); break;
    case Tone::hlg: run.operator()<Tone::hlg>(); break;
    case Tone::pq: run.operator()<Tone::pq>(); break;
    }
}

}  // namespace imaging
