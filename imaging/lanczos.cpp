#include "imaging/lanczos.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace imaging {
namespace {

constexpr int VERTICAL_BITS = 22;  // u8 x 2^22 weights still fits an int32 accumulator
constexpr int HORIZONTAL_BITS = 22;
constexpr int INTERMEDIATE_SHIFT = 10;  // vertical sums keep 12 fractional bits between passes

double sinc(double x)
{
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

double lanczos3(double x)
{
    return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

template <int Channels>
void reduce_row(const std::int32_t* src, std::uint8_t* dst, const AxisWeights& w, int dst_len)
{
    constexpr int total_bits = HORIZONTAL_BITS + VERTICAL_BITS - INTERMEDIATE_SHIFT;
    constexpr std::int64_t half = std::int64_t{1} << (total_bits - 1);
    for (int i = 0; i < dst_len; ++i) {
        std::int64_t sum[Channels] = {};
        const std::int32_t* px = src + static_cast<std::ptrdiff_t>(w.start[i]) * Channels;
        const std::int32_t* wt = w.weights.data() + w.offset[i];
        for (int k = 0, n = w.count[i]; k < n; ++k, px += Channels)
            for (int c = 0; c < Channels; ++c) sum[c] += std::int64_t{wt[k]} * px[c];
        for (int c = 0; c < Channels; ++c)
            dst[i * Channels + c] = static_cast<std::uint8_t>(std::clamp<std::int64_t>((sum[c] + half) >> total_bits, 0, 255));
    }
}

void accumulate(std::int32_t* acc, const std::uint8_t* row, std::int32_t weight, std::size_t n)
{
    for (std::size_t x = 0; x < n; ++x) acc[x] += weight * static_cast<std::int32_t>(row[x]);
}

}  // namespace

std::vector<double> lanczos_weights(int src_len, int dst_len, int i, int* first)
{
    const double f = static_cast<double>(src_len) / dst_len;
    const double centre = (i + 0.5) * f;
    const double support = 3.0 * f;
    const int lo = std::max(0, static_cast<int>(std::ceil(centre - support - 0.5)));
    const int hi = std::min(src_len - 1, static_cast<int>(std::floor(centre + support - 0.5)));
    std::vector<double> w;
    double sum = 0;
    for (int k = lo; k <= hi; ++k) {
        w.push_back(lanczos3((k + 0.5 - centre) / f));
        sum += w.back();
    }
    for (double& x : w) x /= sum;
    *first = lo;
    return w;
}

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
    if (dst_w < 1 || dst_h < 1 || dst_w > src_w || dst_h > src_h || (channels != 1 && channels != 3))
        throw std::invalid_argument("invalid reduction");
    horizontal_ = quantised_weights(src_w, dst_w, HORIZONTAL_BITS);
    vertical_ = quantised_weights(src_h, dst_h, VERTICAL_BITS);

    // The most output rows whose source windows overlap one source row.
    int ring = 1;
    for (int j = 0, last = 0; j < dst_h; ++j) {
        const int end = vertical_.start[j] + vertical_.count[j];
        last = std::max(last, j);
        while (last + 1 < dst_h && vertical_.start[last + 1] < end) ++last;
        ring = std::max(ring, last - j + 1);
    }
    accumulators_.assign(static_cast<std::size_t>(ring),
                         std::vector<std::int32_t>(static_cast<std::size_t>(src_w) * channels));
    scaled_row_.resize(static_cast<std::size_t>(src_w) * channels);
    output_.resize(static_cast<std::size_t>(dst_w) * dst_h * channels);
}

void RowReducer::push_row(const std::uint8_t* row)
{
    if (next_source_ >= src_h_) throw std::logic_error("more rows than the image has");
    const int r = next_source_++;
    const std::size_t ring = accumulators_.size();
    const std::size_t n = static_cast<std::size_t>(src_w_) * channels_;

    while (opened_ < dst_h_ && vertical_.start[opened_] <= r) {
        std::fill(accumulators_[opened_ % ring].begin(), accumulators_[opened_ % ring].end(), 0);
        ++opened_;
    }
    for (int j = next_output_; j < opened_; ++j) {
        const int k = r - vertical_.start[j];
        if (k < vertical_.count[j])
            accumulate(accumulators_[j % ring].data(), row, vertical_.weights[vertical_.offset[j] + k], n);
    }
    while (next_output_ < opened_ && vertical_.start[next_output_] + vertical_.count[next_output_] - 1 <= r) {
        finish_row(next_output_, accumulators_[next_output_ % ring].data());
        ++next_output_;
    }
}

void RowReducer::finish_row(int j, const std::int32_t* acc)
{
    constexpr std::int32_t half = 1 << (INTERMEDIATE_SHIFT - 1);
    for (std::size_t x = 0; x < scaled_row_.size(); ++x) scaled_row_[x] = (acc[x] + half) >> INTERMEDIATE_SHIFT;
    std::uint8_t* dst = output_.data() + static_cast<std::size_t>(j) * dst_w_ * channels_;
    if (channels_ == 3)
        reduce_row<3>(scaled_row_.data(), dst, horizontal_, dst_w_);
    else
        reduce_row<1>(scaled_row_.data(), dst, horizontal_, dst_w_);
}

}  // namespace imaging
