#include "imaging/resample/lanczos.h"
#include "imaging/resample/lanczos_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

using imaging::RowReducer;

std::vector<std::uint8_t> reduce(const std::vector<std::uint8_t>& src, int sw, int sh, int dw, int dh, int ch,
                                 const imaging::ReductionKernels& kernels = imaging::reduction_kernels())
{
    RowReducer reducer(sw, sh, dw, dh, ch, kernels);
    for (int y = 0; y < sh; ++y) reducer.push_row(src.data() + static_cast<std::size_t>(y) * sw * ch);
    EXPECT_TRUE(reducer.done());
    return reducer.take_output();
}

// Lanczos-3 written out from its definition, independently of the product code, so that a
// fault in the product's weights (a window off centre, too narrow, wrongly normalised) shows
// up as a difference instead of being copied into the expectation.
double lanczos3(double x)
{
    const auto sinc = [](double t) { return t == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t); };
    return std::abs(x) < 3 ? sinc(x) * sinc(x / 3) : 0.0;
}

// The weights of output i of an axis reduced from src_len to dst_len, by factor f: it is
// centred at source position (i + 0.5) f and takes every source pixel whose centre k + 0.5
// lies within 3 f, weighted by L(distance / f). Pixels past the edges are absent; the rest
// are scaled to sum to 1.
struct Taps {
    int first = 0;
    std::vector<double> weights;
};

Taps filter_taps(int src_len, int dst_len, int i)
{
    const double f = static_cast<double>(src_len) / dst_len;
    const double centre = (i + 0.5) * f;
    Taps taps;
    double sum = 0;
    for (int k = 0; k < src_len; ++k) {
        const double d = k + 0.5 - centre;
        if (std::abs(d) >= 3 * f) continue;
        if (taps.weights.empty()) taps.first = k;
        taps.weights.push_back(lanczos3(d / f));
        sum += taps.weights.back();
    }
    for (double& w : taps.weights) w /= sum;
    return taps;
}

// The filter evaluated in double precision, vertically then horizontally, rounded once at
// the very end.
std::vector<double> reference(const std::vector<std::uint8_t>& src, int sw, int sh, int dw, int dh, int ch)
{
    std::vector<double> rows(static_cast<std::size_t>(sw) * dh * ch);
    for (int j = 0; j < dh; ++j) {
        const auto [first, w] = filter_taps(sh, dh, j);
        for (int x = 0; x < sw * ch; ++x) {
            double s = 0;
            for (std::size_t k = 0; k < w.size(); ++k) s += w[k] * src[(first + k) * sw * ch + x];
            rows[static_cast<std::size_t>(j) * sw * ch + x] = s;
        }
    }
    std::vector<double> out(static_cast<std::size_t>(dw) * dh * ch);
    for (int i = 0; i < dw; ++i) {
        const auto [first, w] = filter_taps(sw, dw, i);
        for (int j = 0; j < dh; ++j)
            for (int c = 0; c < ch; ++c) {
                double s = 0;
                for (std::size_t k = 0; k < w.size(); ++k)
                    s += w[k] * rows[(static_cast<std::size_t>(j) * sw + first + k) * ch + c];
                out[(static_cast<std::size_t>(j) * dw + i) * ch + c] = std::clamp(std::round(s), 0.0, 255.0);
            }
    }
    return out;
}

struct Reduction {
    int sw, sh, dw, dh, channels;
};

class LanczosReduction : public testing::TestWithParam<Reduction> {};

// Hard edges and noise: the worst case for ringing and for accumulated rounding.
std::vector<std::uint8_t> busy_image(int w, int h, int ch)
{
    std::mt19937 random(42);
    std::vector<std::uint8_t> src(static_cast<std::size_t>(w) * h * ch);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = (i / 7) % 3 == 0 ? 255 : random() % 2 ? random() % 256 : 0;
    return src;
}

// The image flipped left-right, or top-bottom.
std::vector<std::uint8_t> mirrored(const std::vector<std::uint8_t>& image, int w, int h, int ch, bool left_right)
{
    std::vector<std::uint8_t> out(image.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int from_x = left_right ? w - 1 - x : x, from_y = left_right ? y : h - 1 - y;
            for (int c = 0; c < ch; ++c)
                out[(static_cast<std::size_t>(y) * w + x) * ch + c] =
                    image[(static_cast<std::size_t>(from_y) * w + from_x) * ch + c];
        }
    return out;
}

TEST_P(LanczosReduction, StaysWithinOneOfTheDoublePrecisionFilter)
{
    const auto [sw, sh, dw, dh, ch] = GetParam();
    const std::vector<std::uint8_t> src = busy_image(sw, sh, ch);
    const std::vector<std::uint8_t> got = reduce(src, sw, sh, dw, dh, ch);
    const std::vector<double> want = reference(src, sw, sh, dw, dh, ch);
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    EXPECT_LE(worst, 1.0);
}

// The filter is symmetric, so mirroring commutes with the reduction: an off-centre kernel
// (the photo shifted by part of a pixel) breaks this even where no reference is at hand.
TEST_P(LanczosReduction, MirroredSourceGivesTheMirroredResult)
{
    const auto [sw, sh, dw, dh, ch] = GetParam();
    const std::vector<std::uint8_t> src = busy_image(sw, sh, ch);
    const std::vector<std::uint8_t> plain = reduce(src, sw, sh, dw, dh, ch);
    for (const bool left_right : {true, false}) {
        const std::vector<std::uint8_t> got = reduce(mirrored(src, sw, sh, ch, left_right), sw, sh, dw, dh, ch);
        const std::vector<std::uint8_t> want = mirrored(plain, dw, dh, ch, left_right);
        ASSERT_EQ(got.size(), want.size());
        int worst = 0;
        for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
        EXPECT_LE(worst, 1) << (left_right ? "left-right" : "top-bottom");
    }
}

TEST_P(LanczosReduction, KeepsFlatImagesFlat)
{
    const auto [sw, sh, dw, dh, ch] = GetParam();
    for (const std::uint8_t level : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{200}, std::uint8_t{255}}) {
        const std::vector<std::uint8_t> src(static_cast<std::size_t>(sw) * sh * ch, level);
        const std::vector<std::uint8_t> got = reduce(src, sw, sh, dw, dh, ch);
        EXPECT_TRUE(std::all_of(got.begin(), got.end(), [&](std::uint8_t v) { return v == level; }))
            << "level " << int{level};
    }
}

// The loops for this CPU (AVX2 where it has it) and the portable ones give the same bytes, so
// a photo's copy does not depend on the machine that made it.
TEST_P(LanczosReduction, GivesTheSameBytesOnEveryCpu)
{
    const imaging::ReductionKernels& chosen = imaging::reduction_kernels();
    const imaging::ReductionKernels& portable = imaging::portable_reduction_kernels();
    if (chosen.weighted_rows == portable.weighted_rows) GTEST_SKIP() << "no AVX2 here: only the portable loops run";
    const auto [sw, sh, dw, dh, ch] = GetParam();
    const std::vector<std::uint8_t> src = busy_image(sw, sh, ch);
    EXPECT_EQ(reduce(src, sw, sh, dw, dh, ch, chosen), reduce(src, sw, sh, dw, dh, ch, portable));
}

INSTANTIATE_TEST_SUITE_P(Factors, LanczosReduction,
                         testing::Values(Reduction{161, 120, 99, 74, 3},    // just over 1.6x
                                         Reduction{400, 300, 200, 150, 3},  // exactly 2x
                                         Reduction{640, 630, 64, 60, 3},    // 10.5x: the widest 16-bit windows
                                         Reduction{1000, 90, 75, 6, 3},     // 13x
                                         Reduction{4000, 80, 100, 2, 3},    // 40x
                                         Reduction{5000, 300, 50, 3, 1},    // 100x, grey
                                         Reduction{12000, 12, 10, 1, 3},    // 1200x: the widest windows
                                         Reduction{37, 53, 36, 1, 1}));     // uneven factors per axis

// Every source pixel gets the weight the definition gives it, 0 outside the returned window:
// this pins the window's position and width (wider with the reduction, clipped at the
// edges) and the normalisation to far finer than the reducer's 8-bit output can show.
TEST(LanczosWeights, GiveEverySourcePixelTheWeightOfTheDefinition)
{
    struct Case {
        int src_len, dst_len, i;
    };
    for (const auto [src_len, dst_len, i] : {Case{2000, 1000, 500},      // 2x
                                             Case{10000, 1000, 500},     // 10x
                                             Case{100000, 1000, 500},    // 100x
                                             Case{3000, 1000, 500},      // 3x: window edges on pixel centres
                                             Case{161, 99, 0},           // uneven factor, clipped at each edge
                                             Case{161, 99, 98},
                                             Case{1000, 75, 0},
                                             Case{1000, 75, 74},
                                             Case{37, 36, 17},           // barely reduced
                                             Case{12, 1, 0}}) {          // all to one pixel
        SCOPED_TRACE(testing::Message() << src_len << " to " << dst_len << ", output " << i);
        int first = 0;
        const std::vector<double> got = imaging::lanczos_weights(src_len, dst_len, i, &first);
        const Taps want = filter_taps(src_len, dst_len, i);
        const auto weight = [](int first, const std::vector<double>& w, int k) {
            return k >= first && k - first < static_cast<int>(w.size()) ? w[k - first] : 0.0;
        };
        ASSERT_GE(first, 0);
        ASSERT_LE(first + static_cast<int>(got.size()), src_len);
        for (int k = 0; k < src_len; ++k)
            ASSERT_NEAR(weight(first, got, k), weight(want.first, want.weights, k), 1e-12) << "source pixel " << k;
    }
}

}  // namespace
