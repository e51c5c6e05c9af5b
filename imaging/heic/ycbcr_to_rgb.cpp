#include "imaging/heic/ycbcr_to_rgb.h"

#include <algorithm>
#include <cmath>

namespace imaging {
namespace {

using Weights = YcbcrToRgb::Weights;

// The signal a sample stands for (H.273, the inverse of its quantisation): luma and identity
// planes from 0 to 1, chroma from -0.5 to 0.5, as sample * scale + offset.
struct Quantisation {
    double scale, offset;
};

Quantisation luma_range(int bits, bool full)
{
    if (full) return {1.0 / ((1 << bits) - 1), 0.0};
    const double step = static_cast<double>(1 << (bits - 8));
    return {1.0 / (219.0 * step), -16.0 / 219.0};
}

Quantisation chroma_range(int bits, bool full)
{
    if (full) return {1.0 / ((1 << bits) - 1), -static_cast<double>(1 << (bits - 1)) / ((1 << bits) - 1)};
    const double step = static_cast<double>(1 << (bits - 8));
    return {1.0 / (224.0 * step), -128.0 / 224.0};
}

// R'G'B' from Y'CbCr (or from G, B, R) as rows of weights on the three samples, scaled to `top`.
Weights weights(const SampleFormat& f, double top)
{
    const Quantisation l = luma_range(f.bits, f.full_range);
    double m[3][3];  // R, G, B from the signals Y, Cb, Cr (or G, B, R)
    Quantisation q[3] = {l, l, l};
    if (f.chroma_format == 0) {
        // Grey: luma alone, in every channel.
        const double grey[3][3] = {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}};
        std::copy(&grey[0][0], &grey[0][0] + 9, &m[0][0]);
    } else if (f.matrix == 0 && f.chroma_format == 3) {
        // The planes are G, B and R, each quantised as luma is.
        const double identity[3][3] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
        std::copy(&identity[0][0], &identity[0][0] + 9, &m[0][0]);
    } else {
        const LumaWeights k = *ycbcr_matrix(f.matrix);
        const double kg = 1.0 - k.kr - k.kb;
        const double rows[3][3] = {{1, 0, 2 * (1 - k.kr)},
                                   {1, -2 * k.kb * (1 - k.kb) / kg, -2 * k.kr * (1 - k.kr) / kg},
                                   {1, 2 * (1 - k.kb), 0}};
        std::copy(&rows[0][0], &rows[0][0] + 9, &m[0][0]);
        q[1] = q[2] = chroma_range(f.bits, f.full_range);
    }
    Weights w{};
    for (int c = 0; c < 3; ++c) {
        double offset = 0;
        for (int s = 0; s < 3; ++s) {
            w.exact[c][s] = top * m[c][s] * q[s].scale;
            w.m[c][s] = static_cast<float>(w.exact[c][s]);
            offset += m[c][s] * q[s].offset;
        }
        w.exact[c][3] = top * offset;
        w.m[c][3] = static_cast<float>(w.exact[c][3]);
    }
    return w;
}

// Pixels converted at a time: each channel is worked out for the whole stretch at once, its
// chroma part once per chroma sample, in loops the compiler vectorises.
constexpr int CHUNK = 256;

// Rounded to the nearest level: clipped first, so that adding a half and dropping the fraction
// rounds.
template <typename Out>
void levels(const float* value, float top, int n, Out* out)
{
    for (int i = 0; i < n; ++i) out[i] = static_cast<Out>(std::min(std::max(value[i], 0.0f), top) + 0.5f);
}

// How far from a half an 8-bit value in single precision may be and still round the wrong way:
// its weighted sum of three samples (up to a few hundred levels) is off by about 1e-4 at most.
constexpr float NEAR_HALF = 1e-3f;
// Some samples convert to exactly a half (BT.601's weights and a 10-bit range are ratios of
// small integers); in double precision these come out a few 1e-14 either side of it, and round
// up, as the exact value does, when within this of it.
constexpr double EXACT_HALF = 1e-9;

// Values near a half (see NEAR_HALF) rounded again from `exact(i)`, the same value in double
// precision: only 8-bit levels, where one level shows; 16-bit ones go on to a mapping.
template <typename Out, typename Exact>
void round_near_halves(const float* value, int n, Out* out, Exact exact)
{
    if constexpr (sizeof(Out) == 1) {
        for (int i = 0; i < n; ++i) {
            const float fraction = value[i] - std::floor(value[i]);
            if (std::abs(fraction - 0.5f) >= NEAR_HALF) continue;
            const double level = std::min(std::max(exact(i), 0.0), 255.0), whole = std::floor(level);
            out[i] = static_cast<Out>(level - whole >= 0.5 - EXACT_HALF ? whole + 1 : whole);
        }
    }
}

// `Shift` is 1 where two pixels share a chroma sample across (4:2:0, 4:2:2), else 0.
template <int Shift, typename Sample, typename Out>
void colour_line(const Weights& w, float top, const Sample* y, const Sample* u, const Sample* v, int width, Out* out)
{
    // 16-byte aligned, as SSE wants and every x86-64 stack gives (wider alignment, MinGW's GCC
    // does not keep: see resample/lanczos_kernels_avx2.h).
    alignas(16) float a[CHUNK], b[CHUNK], c[CHUNK], part[CHUNK], spread[CHUNK], channel[CHUNK];
    alignas(16) Out rgb[3][CHUNK];
    for (int from = 0; from < width; from += CHUNK) {
        const int n = std::min(CHUNK, width - from);
        const int shared = (n + Shift) >> Shift;  // chroma samples of the stretch (CHUNK is even)
        for (int i = 0; i < n; ++i) a[i] = y[from + i];
        for (int j = 0; j < shared; ++j) {
            b[j] = u[(from >> Shift) + j];
            c[j] = v[(from >> Shift) + j];
        }
        for (int k = 0; k < 3; ++k) {
            const float wy = w.m[k][0], wu = w.m[k][1], wv = w.m[k][2], w0 = w.m[k][3];
            for (int j = 0; j < shared; ++j) part[j] = wu * b[j] + wv * c[j] + w0;
            const float* chroma = part;
            if (Shift) {
                for (int j = 0; j < shared; ++j) spread[2 * j] = spread[2 * j + 1] = part[j];
                chroma = spread;
            }
            for (int i = 0; i < n; ++i) channel[i] = wy * a[i] + chroma[i];
            levels(channel, top, n, rgb[k]);
            const double* d = w.exact[k];
            round_near_halves(channel, n, rgb[k], [&](int i) {
                return d[0] * a[i] + d[1] * b[i >> Shift] + d[2] * c[i >> Shift] + d[3];
            });
        }
        Out* to = out + 3 * from;
        for (int i = 0; i < n; ++i, to += 3) {
            to[0] = rgb[0][i];
            to[1] = rgb[1][i];
            to[2] = rgb[2][i];
        }
    }
}

template <typename Sample, typename Out>
void grey_line(const Weights& w, float top, const Sample* y, int width, int channels, Out* out)
{
    alignas(16) float channel[CHUNK];
    alignas(16) Out grey[CHUNK];
    const float wy = w.m[0][0], w0 = w.m[0][3];
    for (int from = 0; from < width; from += CHUNK) {
        const int n = std::min(CHUNK, width - from);
        for (int i = 0; i < n; ++i) channel[i] = wy * static_cast<float>(y[from + i]) + w0;
        levels(channel, top, n, grey);
        round_near_halves(channel, n, grey, [&](int i) { return w.exact[0][0] * y[from + i] + w.exact[0][3]; });
        Out* to = out + channels * from;
        for (int i = 0; i < n; ++i, to += channels)
            for (int k = 0; k < channels; ++k) to[k] = grey[i];
    }
}

template <typename Sample, typename Out>
void any_line(const SampleFormat& f, const Weights& w, float top, const void* y, const void* u, const void* v, int width,
              int grey_channels, Out* out)
{
    const auto* ys = static_cast<const Sample*>(y);
    const auto* us = static_cast<const Sample*>(u);
    const auto* vs = static_cast<const Sample*>(v);
    if (f.chroma_format == 0)
        grey_line(w, top, ys, width, grey_channels, out);
    else if (f.chroma_format == 3)
        colour_line<0>(w, top, ys, us, vs, width, out);
    else
        colour_line<1>(w, top, ys, us, vs, width, out);
}

}  // namespace

std::optional<LumaWeights> ycbcr_matrix(int matrix)
{
    switch (matrix) {
    case 1: return LumaWeights{0.2126, 0.0722};
    case 9:
    case 10: return LumaWeights{0.2627, 0.0593};
    case 2:
    case 5:
    case 6: return LumaWeights{0.299, 0.114};
    default: return std::nullopt;
    }
}

std::optional<YcbcrToRgb> YcbcrToRgb::make(const SampleFormat& format)
{
    if (format.bits < 8 || format.bits > 16 || format.chroma_format < 0 || format.chroma_format > 3) return std::nullopt;
    if (format.chroma_format != 0 && !ycbcr_matrix(format.matrix) && !(format.matrix == 0 && format.chroma_format == 3))
        return std::nullopt;
    return YcbcrToRgb(format, weights(format, 255.0), weights(format, 65535.0));
}

void YcbcrToRgb::to_rgb8(const void* y, const void* u, const void* v, int width, std::uint8_t* out) const
{
    if (format_.bits == 8)
        any_line<std::uint8_t>(format_, to8_, 255.0f, y, u, v, width, 1, out);
    else
        any_line<std::uint16_t>(format_, to8_, 255.0f, y, u, v, width, 1, out);
}

void YcbcrToRgb::to_rgb16(const void* y, const void* u, const void* v, int width, std::uint16_t* out) const
{
    if (format_.bits == 8)
        any_line<std::uint8_t>(format_, to16_, 65535.0f, y, u, v, width, 3, out);
    else
        any_line<std::uint16_t>(format_, to16_, 65535.0f, y, u, v, width, 3, out);
}

}  // namespace imaging
