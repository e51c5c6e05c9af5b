#include "hdr_reference.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace hdr_reference {
namespace {

using Matrix = std::array<Rgb, 3>;

Rgb apply(const Matrix& m, Rgb c)
{
    return {m[0][0] * c[0] + m[0][1] * c[1] + m[0][2] * c[2], m[1][0] * c[0] + m[1][1] * c[1] + m[1][2] * c[2],
            m[2][0] * c[0] + m[2][1] * c[1] + m[2][2] * c[2]};
}

// The linear-light conversions from BT.2020 (BT.2087's, to 6 decimals) and Display P3 to sRGB
// primaries. Four decimals would not do: bringing a colour into the gamut divides by its
// distance from grey, which magnifies a matrix's error near the gamut's edge.
constexpr Matrix kBt2020ToBt709{
    {{1.660491, -0.587641, -0.072850}, {-0.124550, 1.132900, -0.008349}, {-0.018151, -0.100579, 1.118730}}};
// The way back only makes test pictures: its precision does not matter.
constexpr Matrix kBt709ToBt2020{{{0.6274, 0.3293, 0.0433}, {0.0691, 0.9195, 0.0114}, {0.0164, 0.0880, 0.8956}}};
constexpr Matrix kP3ToSrgb{{{1.224940, -0.224940, 0.0}, {-0.042057, 1.042057, 0.0}, {-0.019638, -0.078636, 1.098274}}};
constexpr Matrix kSrgbToP3{{{0.8225, 0.1774, 0.0}, {0.0332, 0.9669, 0.0}, {0.0171, 0.0724, 0.9108}}};
constexpr Matrix kIdentity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

const Matrix& to_srgb_matrix(int primaries)
{
    switch (primaries) {
    case 1: return kIdentity;
    case 9: return kBt2020ToBt709;
    case 12: return kP3ToSrgb;
    default: throw std::invalid_argument("reference: primaries not covered");
    }
}

double srgb_eotf(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
double srgb_oetf(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055; }

// BT.2100 PQ.
constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
constexpr double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;

double pq_eotf(double e)
{
    const double p = std::pow(e, 1 / m2);
    return 10000 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
}

double pq_oetf(double nits)
{
    const double y = std::pow(std::clamp(nits, 0.0, 10000.0) / 10000, m1);
    return std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
}

// BT.2100 HLG.
constexpr double ha = 0.17883277, hb = 1 - 4 * ha;
const double hc = 0.5 - ha * std::log(4 * ha);

double hlg_inverse_oetf(double e) { return e <= 0.5 ? e * e / 3 : (std::exp((e - hc) / ha) + hb) / 12; }
double hlg_oetf(double l) { return l <= 1.0 / 12 ? std::sqrt(3 * l) : ha * std::log(12 * l - hb) + hc; }

// BT.2100's luminance of BT.2020 and BT.709 colours (P3's from EG 432's Y row).
double luminance(Rgb c, int primaries)
{
    switch (primaries) {
    case 9: return 0.2627 * c[0] + 0.6780 * c[1] + 0.0593 * c[2];
    case 12: return 0.2290 * c[0] + 0.6917 * c[1] + 0.0793 * c[2];
    default: return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
    }
}

constexpr double kWhite = 203;  // BT.2408's HDR reference white, cd/m²
constexpr double kHlgPeak = 1000, kHlgGamma = 1.2;

// BT.2390 EETF on a PQ signal: source [0, peak] onto target [0, 203], blacks 0.
double eetf(double e, double peak)
{
    if (peak <= kWhite) return e;
    const double lb = pq_oetf(0), lw = pq_oetf(peak);
    const double e1 = std::min((e - lb) / (lw - lb), 1.0);
    const double max_lum = (pq_oetf(kWhite) - lb) / (lw - lb);
    const double ks = 1.5 * max_lum - 0.5;
    double e2 = e1;
    if (e1 > ks) {
        const double t = (e1 - ks) / (1 - ks);
        e2 = (2 * t * t * t - 3 * t * t + 1) * ks + (t * t * t - 2 * t * t + t) * (1 - ks) +
             (-2 * t * t * t + 3 * t * t) * max_lum;
    }
    return e2 * (lw - lb) + lb;
}

}  // namespace

Rgb to_srgb255(Rgb signal, const Colour& colour)
{
    // Linear display light in the photo's primaries, SDR white = 1.
    Rgb light{};
    if (colour.transfer == 18) {
        // BT.2100's OOTF for a 1000 cd/m² display.
        Rgb scene{};
        for (int i = 0; i < 3; ++i) scene[i] = hlg_inverse_oetf(signal[i]);
        const double ys = luminance(scene, colour.primaries);
        for (int i = 0; i < 3; ++i) light[i] = kHlgPeak * std::pow(ys, kHlgGamma - 1) * scene[i] / kWhite;
    } else if (colour.transfer == 16) {
        for (int i = 0; i < 3; ++i) light[i] = pq_eotf(signal[i]) / kWhite;
    } else {
        for (int i = 0; i < 3; ++i) light[i] = srgb_eotf(signal[i]);
    }
    Rgb c = apply(to_srgb_matrix(colour.primaries), light);
    // HDR: the knee on maxRGB in sRGB's primaries (HLG's peak is its display's), its linear
    // ratio applied to all three channels; a peak at or below white has none.
    const double peak = colour.transfer == 18 ? kHlgPeak : colour.peak;
    if ((colour.transfer == 16 || colour.transfer == 18) && peak > kWhite) {
        const double in = std::max({c[0], c[1], c[2]}) * kWhite;
        const double gain = in > 0 ? pq_eotf(eetf(pq_oetf(in), peak)) / in : 1;
        for (double& v : c) v *= gain;
    }
    // What sRGB cannot hold, clipped channel by channel.
    Rgb out{};
    for (int i = 0; i < 3; ++i) out[i] = 255 * srgb_oetf(std::clamp(c[i], 0.0, 1.0));
    return out;
}

Rgb signal_from_light(Rgb light, const Colour& colour)
{
    Rgb s{};
    if (colour.transfer == 18) {
        // The OOTF inverted: display luminance Yd = 1000 Ys^1.2 gives Ys, then E = Fd / (1000 Ys^0.2).
        Rgb fd{};
        for (int i = 0; i < 3; ++i) fd[i] = std::max(light[i], 0.0) * kWhite;
        const double yd = luminance(fd, colour.primaries);
        const double ys = std::pow(yd / kHlgPeak, 1 / kHlgGamma);
        for (int i = 0; i < 3; ++i)
            s[i] = ys > 0 ? hlg_oetf(std::min(fd[i] / (kHlgPeak * std::pow(ys, kHlgGamma - 1)), 1.0)) : 0;
    } else if (colour.transfer == 16) {
        for (int i = 0; i < 3; ++i) s[i] = pq_oetf(std::max(light[i], 0.0) * kWhite);
    } else {
        for (int i = 0; i < 3; ++i) s[i] = srgb_oetf(std::clamp(light[i], 0.0, 1.0));
    }
    return s;
}

Rgb from_srgb_primaries(Rgb srgb_linear, int primaries)
{
    switch (primaries) {
    case 9: return apply(kBt709ToBt2020, srgb_linear);
    case 12: return apply(kSrgbToP3, srgb_linear);
    default: return srgb_linear;
    }
}

}  // namespace hdr_reference
