#include "imaging/resample/lanczos.h"

#include "imaging/resample/lanczos_kernels.h"
#include "imaging/resample/lanczos_weights.h"
#include "imaging/work/pixel_buffers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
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
constexpr int NARROW_WINDOW = 64;
constexpr int WIDE_WINDOW = 1000;
constexpr double MAX_ERROR = 0.9;
constexpr double MAX_ABS_WEIGHT_SUM = 1.37;
constexpr std::size_t MAX_ROW_WINDOW_BYTES = 64u << 20;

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

double error_bound(int vertical_taps, int vertical_bits, int horizontal_taps, int horizontal_bits)
{
    const double vertical = vertical_taps * std::ldexp(1.0, -vertical_bits) * 127.5;
    const double between = std::ldexp(1.0, -(INTERMEDIATE_BITS + 1));
    const double horizontal = horizontal_taps * std::ldexp(1.0, -horizontal_bits) * (302 + 47) / 2.0;
    return (vertical + between) * MAX_ABS_WEIGHT_SUM + horizontal;
}

// The weights of the last few axes, for the next photo: a batch's photos mostly share their
// sizes, and each axis's table costs two sines per tap (tens of thousands for a phone photo),
// which some C runtimes compute slowly.
constexpr std::size_t KEPT_AXES = 8;

struct KeptAxis {
    int src_len, dst_len, bits;
    AxisWeights weights;
};

std::mutex kept_axes_mutex;
std::vector<KeptAxis> kept_axes;  // most recently used last

AxisWeights axis_weights(int src_len, int dst_len, int bits)
{
    {
        std::lock_guard lock(kept_axes_mutex);
        for (auto it = kept_axes.begin(); it != kept_axes.end(); ++it) {
            if (it->src_len == src_len && it->dst_len == dst_len && it->bits == bits) {
                std::rotate(it, it + 1, kept_axes.end());
                return kept_axes.back().weights;
            }
        }
    }
    AxisWeights made = quantised_weights(src_len, dst_len, bits);  // outside the lock: the costly part
    std::lock_guard lock(kept_axes_mutex);
    if (kept_axes.size() >= KEPT_AXES) kept_axes.erase(kept_axes.begin());
    kept_axes.push_back({src_len, dst_len, bits, made});
    return made;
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
    : RowReducer(src_w, src_h, dst_w, dst_h, channels, reduction_kernels())
{
}

RowReducer::RowReducer(int src_w, int src_h, int dst_w, int dst_h, int channels, const ReductionKernels& kernels)
    : src_w_(src_w), src_h_(src_h), dst_w_(dst_w), dst_h_(dst_h), channels_(channels), kernels_(kernels)
{
    if (dst_w < 1 || dst_h < 1 || dst_w > src_w || dst_h > src_h || (channels != 1 && channels != 3))
        throw std::invalid_argument("invalid reduction");
    vertical_ = axis_weights(src_h, dst_h, NARROW_VERTICAL_BITS);
    const int vertical_taps = *std::max_element(vertical_.count.begin(), vertical_.count.end());
    if (vertical_taps > NARROW_WINDOW) vertical_ = axis_weights(src_h, dst_h, VERTICAL_BITS);

    horizontal_ = axis_weights(src_w, dst_w, NARROW_HORIZONTAL_BITS);
    const int horizontal_taps = *std::max_element(horizontal_.count.begin(), horizontal_.count.end());
    narrow_horizontal_ =
        error_bound(vertical_taps, vertical_.bits, horizontal_taps, NARROW_HORIZONTAL_BITS) <= MAX_ERROR;
    if (!narrow_horizontal_)
        horizontal_ = axis_weights(src_w, dst_w, horizontal_taps > WIDE_WINDOW ? WIDE_HORIZONTAL_BITS : HORIZONTAL_BITS);
    if (narrow_horizontal_) {
        for (int i = 0; i < dst_w; ++i) {
            const int blocks = (horizontal_.count[i] + VECTOR_TAPS - 1) / VECTOR_TAPS;
            narrow_blocks_.push_back(blocks);
            for (int k = 0; k < blocks * VECTOR_TAPS; ++k)
                narrow_weights_.push_back(k < horizontal_.count[i]
                                              ? static_cast<std::int16_t>(horizontal_.weights[horizontal_.offset[i] + k])
                                              : std::int16_t{0});
        }
        // Room for the last window's padding to read zeros past the row's end.
        plane_stride_ = static_cast<std::size_t>(src_w) + VECTOR_TAPS * 2;
        planes_.assign(plane_stride_ * channels, 0);
    }

    const std::size_t row_bytes = static_cast<std::size_t>(src_w) * channels;
    const int taps = *std::max_element(vertical_.count.begin(), vertical_.count.end());
    windowed_ = static_cast<std::size_t>(taps) * row_bytes <= MAX_ROW_WINDOW_BYTES;
    if (windowed_) {
        window_size_ = static_cast<std::size_t>(taps);
        window_ = take_buffer(window_size_ * row_bytes);
        window_rows_.resize(window_size_);
        accumulators_.assign(1, std::vector<std::int32_t>(row_bytes));
    } else {
        // The most output rows whose source windows overlap one source row.
        int ring = 1;
        for (int j = 0, last = 0; j < dst_h; ++j) {
            const int end = vertical_.start[j] + vertical_.count[j];
            last = std::max(last, j);
            while (last + 1 < dst_h && vertical_.start[last + 1] < end) ++last;
            ring = std::max(ring, last - j + 1);
        }
        accumulators_.assign(static_cast<std::size_t>(ring), std::vector<std::int32_t>(row_bytes));
    }
    scaled_row_.resize(static_cast<std::size_t>(src_w) * (channels == 3 ? 4 : 1));
    // Every output byte is written before take_output, so the buffer need not start zeroed.
    output_ = take_buffer(static_cast<std::size_t>(dst_w) * dst_h * channels);
}

RowReducer::~RowReducer()
{
    give_back(std::move(window_));
    give_back(std::move(output_));
}

std::uint8_t* RowReducer::row_buffer()
{
    if (windowed_) return window_row(next_source_);
    scratch_row_.resize(static_cast<std::size_t>(src_w_) * channels_);
    return scratch_row_.data();
}

void RowReducer::push_row(const std::uint8_t* row)
{
    if (next_source_ >= src_h_) throw std::logic_error("more rows than the image has");
    const int r = next_source_++;
    const std::size_t n = static_cast<std::size_t>(src_w_) * channels_;
    if (windowed_) {
        std::uint8_t* slot = window_row(r);
        if (row != slot) std::copy(row, row + n, slot);
        while (next_output_ < dst_h_ && vertical_.start[next_output_] + vertical_.count[next_output_] - 1 <= r) {
            const int j = next_output_++;
            const int first = vertical_.start[j], taps = vertical_.count[j];
            for (int k = 0; k < taps; ++k)
                window_rows_[k] = window_row(first + k);
            const std::int32_t* weights = &vertical_.weights[vertical_.offset[j]];
            if (vertical_.bits == NARROW_VERTICAL_BITS)
                kernels_.weighted_rows_narrow(accumulators_[0].data(), window_rows_.data(), weights, taps, n);
            else
                kernels_.weighted_rows(accumulators_[0].data(), window_rows_.data(), weights, taps, n);
            finish_row(j, accumulators_[0].data());
        }
        return;
    }
    const std::size_t ring = accumulators_.size();

    while (opened_ < dst_h_ && vertical_.start[opened_] <= r) {
        std::fill(accumulators_[opened_ % ring].begin(), accumulators_[opened_ % ring].end(), 0);
        ++opened_;
    }
    for (int j = next_output_; j < opened_; ++j) {
        const int k = r - vertical_.start[j];
        if (k < vertical_.count[j])
            kernels_.accumulate(accumulators_[j % ring].data(), row, vertical_.weights[vertical_.offset[j] + k], n);
    }
    while (next_output_ < opened_ && vertical_.start[next_output_] + vertical_.count[next_output_] - 1 <= r) {
        finish_row(next_output_, accumulators_[next_output_ % ring].data());
        ++next_output_;
    }
}

void RowReducer::finish_row(int j, const std::int32_t* acc)
{
    const int shift = vertical_.bits - INTERMEDIATE_BITS;
    const std::int32_t half = 1 << (shift - 1);
    std::uint8_t* out = output_.data() + static_cast<std::size_t>(j) * dst_w_ * channels_;
    if (narrow_horizontal_) {
        if (channels_ == 3) {
            kernels_.split_planes_rgb(acc, planes_.data(), plane_stride_, src_w_, shift);
            kernels_.reduce_planes_rgb(planes_.data(), plane_stride_, out, horizontal_, narrow_weights_.data(),
                                       narrow_blocks_.data(), dst_w_);
        } else {
            kernels_.split_planes_grey(acc, planes_.data(), plane_stride_, src_w_, shift);
            kernels_.reduce_planes_grey(planes_.data(), plane_stride_, out, horizontal_, narrow_weights_.data(),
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

    const bool wide = horizontal_.bits == WIDE_HORIZONTAL_BITS;
    const auto reduce = channels_ == 3 ? (wide ? kernels_.reduce_row_rgb_wide : kernels_.reduce_row_rgb)
                                       : (wide ? kernels_.reduce_row_grey_wide : kernels_.reduce_row_grey);
    reduce(scaled_row_.data(), out, horizontal_, dst_w_);
}

}  // namespace imaging
