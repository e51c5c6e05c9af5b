#include "imaging/heif/hevc_record.h"

#include <algorithm>
#include <vector>

namespace imaging {
namespace {

using heif::Reader;

// Calls `nal(type, unit)` for each NAL unit in the arrays of an HEVC configuration record, with
// the array's unit type; false when the arrays are not whole (the decoder reads them as they say).
template <typename F>
bool for_each_nal(Reader r, F&& nal)
{
    // 22 bytes of profile, level and format before the arrays of parameter sets.
    r.at = 22;
    auto arrays = r.uint(1);
    if (!arrays) return false;
    for (std::uint64_t a = 0; a < *arrays; ++a) {
        auto type = r.uint(1), count = r.uint(2);
        if (!type || !count) return false;
        for (std::uint64_t n = 0; n < *count; ++n) {
            auto length = r.uint(2);
            if (!length || !r.has(static_cast<std::size_t>(*length))) return false;
            nal(static_cast<int>(*type & 0x3f), Reader{r.data + r.at, static_cast<std::size_t>(*length)});
            r.at += static_cast<std::size_t>(*length);
        }
    }
    return true;
}

// The bits of a NAL unit's payload, the emulation-prevention bytes (the 3 of 00 00 03) taken out.
class Bits {
public:
    explicit Bits(Reader payload)
    {
        int zeros = 0;
        for (std::size_t i = 0; i < payload.size; ++i) {
            const std::uint8_t b = payload.data[i];
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            bytes_.push_back(b);
        }
    }

    std::optional<std::uint32_t> bits(int n)  // n <= 32
    {
        if (static_cast<std::size_t>(n) > bytes_.size() * 8 - at_) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++at_) v = v << 1 | (bytes_[at_ / 8] >> (7 - at_ % 8) & 1u);
        return v;
    }
    bool skip(std::size_t n)
    {
        if (n > bytes_.size() * 8 - at_) return false;
        at_ += n;
        return true;
    }
    // An unsigned exp-Golomb code; those of more than 32 bits are no size of a picture.
    std::optional<std::uint32_t> ue()
    {
        int zeros = 0;
        for (;;) {
            const auto bit = bits(1);
            if (!bit) return std::nullopt;
            if (*bit) break;
            if (++zeros > 31) return std::nullopt;
        }
        const auto rest = bits(zeros);
        if (!rest) return std::nullopt;
        return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;  // in bits
};

// The size, chroma format and depths a sequence parameter set codes, as far as its bit depths:
// the fields before them are skipped by their lengths, the profile of each sub-layer included.
// `b` is left after the depths, with the set's sub-layers in `sub_layers`.
std::optional<CodedSize> sps_size(Reader nal, std::optional<Bits>& bits, std::uint32_t& sub_layers_out)
{
    // The NAL unit header: the type, and the layer (other layers' sets are laid out otherwise).
    if (nal.size < 2 || (nal.data[0] >> 1 & 0x3f) != 33 || ((nal.data[0] & 1) << 5 | nal.data[1] >> 3) != 0)
        return std::nullopt;
    Bits& b = bits.emplace(Reader{nal.data + 2, nal.size - 2});
    const auto vps = b.bits(4), sub_layers = b.bits(3), nesting = b.bits(1);
    if (!vps || !sub_layers || !nesting || *sub_layers > 6) return std::nullopt;
    // profile_tier_level: the general profile, tier and level (96 bits); whether each sub-layer
    // has a profile and a level of its own, padded to eight pairs; then those of each.
    if (!b.skip(96)) return std::nullopt;
    bool profile[8] = {}, level[8] = {};
    for (std::uint32_t i = 0; i < *sub_layers; ++i) {
        const auto p = b.bits(1), l = b.bits(1);
        if (!p || !l) return std::nullopt;
        profile[i] = *p;
        level[i] = *l;
    }
    if (*sub_layers > 0 && !b.skip(2 * (8 - *sub_layers))) return std::nullopt;
    for (std::uint32_t i = 0; i < *sub_layers; ++i)
        if ((profile[i] && !b.skip(88)) || (level[i] && !b.skip(8))) return std::nullopt;
    const auto id = b.ue(), chroma = b.ue();
    if (!id || *id > 15 || !chroma || *chroma > 3) return std::nullopt;
    bool separate_planes = false;
    if (*chroma == 3) {
        const auto separate = b.bits(1);
        if (!separate) return std::nullopt;
        separate_planes = *separate;
    }
    const auto width = b.ue(), height = b.ue(), window = b.bits(1);
    if (!width || !height || !window || *width == 0 || *height == 0) return std::nullopt;
    std::uint64_t crop[4] = {};  // left, right, top, bottom, in chroma samples
    if (*window)
        for (std::uint64_t& c : crop) {
            const auto v = b.ue();
            if (!v) return std::nullopt;
            c = *v;
        }
    // The window counts chroma samples: two luma samples across in 4:2:0 and 4:2:2, two down in 4:2:0.
    const std::uint64_t across = !separate_planes && (*chroma == 1 || *chroma == 2) ? 2 : 1;
    const std::uint64_t down = !separate_planes && *chroma == 1 ? 2 : 1;
    const std::uint64_t cut_w = across * (crop[0] + crop[1]), cut_h = down * (crop[2] + crop[3]);
    if (cut_w >= *width || cut_h >= *height) return std::nullopt;
    const auto luma_bits = b.ue(), chroma_bits = b.ue();
    if (!luma_bits || !chroma_bits || *luma_bits > 8 || *chroma_bits > 8) return std::nullopt;
    sub_layers_out = *sub_layers;
    return CodedSize{static_cast<std::uint32_t>(*width - cut_w), static_cast<std::uint32_t>(*height - cut_h),
                     static_cast<int>(*chroma), static_cast<int>(*luma_bits) + 8, static_cast<int>(*chroma_bits) + 8};
}

std::optional<CodedSize> sps_size(Reader nal)
{
    std::optional<Bits> bits;
    std::uint32_t sub_layers = 0;
    return sps_size(nal, bits, sub_layers);
}

// The fields of a sequence parameter set between its bit depths and its VUI, skipped by their
// lengths: false when the set ends first or holds values no stream can.
bool skip_to_vui(Bits& b, std::uint32_t sub_layers)
{
    const auto poc_bits = b.ue(), ordering = b.bits(1);
    if (!poc_bits || *poc_bits > 12 || !ordering) return false;
    for (std::uint32_t i = *ordering ? 0 : sub_layers; i <= sub_layers; ++i)
        if (!b.ue() || !b.ue() || !b.ue()) return false;
    for (int i = 0; i < 6; ++i)
        if (!b.ue()) return false;
    const auto scaling = b.bits(1);
    if (!scaling) return false;
    if (*scaling) {
        const auto present = b.bits(1);
        if (!present) return false;
        if (*present)
            for (int size = 0; size < 4; ++size)
                for (int matrix = 0; matrix < 6; matrix += size == 3 ? 3 : 1) {
                    const auto predicted = b.bits(1);
                    if (!predicted) return false;
                    if (!*predicted) {
                        if (!b.ue()) return false;
                        continue;
                    }
                    const int coefficients = std::min(64, 1 << (4 + (size << 1)));
                    for (int i = size > 1 ? -1 : 0; i < coefficients; ++i)
                        if (!b.ue()) return false;  // signed codes, as long as unsigned ones
                }
    }
    const auto amp = b.bits(1), sao = b.bits(1), pcm = b.bits(1);
    if (!amp || !sao || !pcm) return false;
    if (*pcm && (!b.bits(8) || !b.ue() || !b.ue() || !b.bits(1))) return false;
    // The short-term reference picture sets: a predicted one has an entry for each picture of
    // the set before it, and keeps those it uses.
    const auto sets = b.ue();
    if (!sets || *sets > 64) return false;
    std::uint32_t previous = 0;
    for (std::uint32_t i = 0; i < *sets; ++i) {
        std::optional<std::uint32_t> predicted = 0;
        if (i != 0) predicted = b.bits(1);
        if (!predicted) return false;
        std::uint32_t pictures = 0;
        if (*predicted) {
            if (!b.bits(1) || !b.ue()) return false;
            for (std::uint32_t j = 0; j <= previous; ++j) {
                const auto used = b.bits(1);
                if (!used) return false;
                std::optional<std::uint32_t> kept = 1;
                if (!*used) kept = b.bits(1);
                if (!kept) return false;
                if (*used || *kept) ++pictures;
            }
        } else {
            const auto negative = b.ue(), positive = b.ue();
            if (!negative || !positive || *negative > 16 || *positive > 16) return false;
            pictures = *negative + *positive;
            for (std::uint32_t k = 0; k < pictures; ++k)
                if (!b.ue() || !b.bits(1)) return false;
        }
        if (pictures > 32) return false;
        previous = pictures;
    }
    const auto long_term = b.bits(1);
    if (!long_term) return false;
    if (*long_term) {
        const auto count = b.ue();
        if (!count || *count > 32) return false;
        for (std::uint32_t k = 0; k < *count; ++k)
            if (!b.bits(static_cast<int>(*poc_bits + 4)) || !b.bits(1)) return false;
    }
    return b.bits(1) && b.bits(1);  // temporal motion vector prediction, strong intra smoothing
}

// The matrix and range a sequence parameter set's VUI gives its samples, as the decoder reads
// them: limited range unless the VUI says full (the inferred value without a video signal
// type), matrix 2 (unspecified) unless it names one.
std::optional<StreamSignal> sps_signal(Reader nal)
{
    std::optional<Bits> bits;
    std::uint32_t sub_layers = 0;
    if (!sps_size(nal, bits, sub_layers) || !skip_to_vui(*bits, sub_layers)) return std::nullopt;
    Bits& b = *bits;
    StreamSignal signal;
    const auto vui = b.bits(1);
    if (!vui) return std::nullopt;
    if (!*vui) return signal;
    const auto aspect = b.bits(1);
    if (!aspect) return std::nullopt;
    if (*aspect) {
        const auto idc = b.bits(8);
        if (!idc || (*idc == 255 && !b.bits(32))) return std::nullopt;
    }
    const auto overscan = b.bits(1);
    if (!overscan || (*overscan && !b.bits(1))) return std::nullopt;
    const auto signal_type = b.bits(1);
    if (!signal_type) return std::nullopt;
    if (!*signal_type) return signal;
    const auto format = b.bits(3), full = b.bits(1), described = b.bits(1);
    if (!format || !full || !described) return std::nullopt;
    signal.full_range = *full;
    if (*described) {
        const auto primaries = b.bits(8), transfer = b.bits(8), matrix = b.bits(8);
        if (!primaries || !transfer || !matrix) return std::nullopt;
        signal.matrix = static_cast<int>(*matrix);
    }
    return signal;
}

}  // namespace

std::optional<StreamFormat> plain_hvcc(heif::Reader r)
{
    if (!r.has(23) || r.data[0] != 1) return std::nullopt;
    const int chroma = r.data[16] & 3;
    const int luma_bits = (r.data[17] & 7) + 8, chroma_bits = (r.data[18] & 7) + 8;
    const int length_size = (r.data[21] & 3) + 1;
    if ((luma_bits != 8 && luma_bits != 10 && luma_bits != 12) || (chroma != 0 && chroma_bits != luma_bits) ||
        length_size == 3)
        return std::nullopt;
    if (!for_each_nal(r, [](int, Reader) {})) return std::nullopt;
    return StreamFormat{chroma, luma_bits};
}

std::optional<CodedSize> hvcc_picture_size(const std::uint8_t* record, std::size_t size)
{
    const Reader r{record, size};
    if (!r.has(23) || record[0] != 1) return std::nullopt;
    std::optional<CodedSize> found;
    bool agree = true;
    const bool whole = for_each_nal(r, [&](int type, Reader nal) {
        if (type != 33) return;
        const std::optional<CodedSize> coded = sps_size(nal);
        if (!coded || (found && (found->width != coded->width || found->height != coded->height ||
                                 found->chroma_format != coded->chroma_format ||
                                 found->luma_bits != coded->luma_bits || found->chroma_bits != coded->chroma_bits)))
            agree = false;
        else
            found = coded;
    });
    if (!whole || !agree) return std::nullopt;
    return found;
}

std::optional<StreamSignal> hvcc_stream_signal(const std::uint8_t* record, std::size_t size)
{
    const Reader r{record, size};
    if (!r.has(23)) return std::nullopt;
    std::optional<StreamSignal> found;
    bool first = true;
    for_each_nal(r, [&](int type, Reader nal) {
        if (type != 33 || !first) return;
        first = false;
        found = sps_signal(nal);
    });
    return found;
}

}  // namespace imaging
