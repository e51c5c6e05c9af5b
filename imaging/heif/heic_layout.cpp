#include "imaging/heif/heic_layout.h"

#include "imaging/common/turns.h"
#include "imaging/input/photo_gate.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace imaging {
namespace {

using heif::Box;
using heif::Extent;
using heif::HeifFile;
using heif::HeifMeta;
using heif::Item;
using heif::Reader;

// Tiles and items larger than this are no photo's; the decoder is not asked to set them up.
constexpr std::uint64_t MAX_TILE_PIXELS = 64u << 20;
constexpr std::uint64_t MAX_GRID_DESCRIPTOR = 64;

// The properties the decoder knows. An essential property outside this list changes the
// picture in a way this program does not follow, so the photo is left to libheif.
bool known_property(std::string_view type)
{
    for (const char* known : {"hvcC", "ispe", "colr", "pixi", "pasp", "irot", "imir", "clap", "mdcv", "clli"})
        if (type == known) return true;
    return false;
}

struct Ispe {
    std::uint32_t width = 0, height = 0;
};

std::optional<Ispe> read_ispe(Reader r)
{
    auto vf = r.uint(4), w = r.uint(4), h = r.uint(4);
    if (!vf || !w || !h || *w == 0 || *h == 0) return std::nullopt;
    return Ispe{static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h)};
}

std::optional<Nclx> read_nclx(Reader r)
{
    if (!r.has(4) || std::string_view(reinterpret_cast<const char*>(r.data), 4) != "nclx") return std::nullopt;
    r.at = 4;
    auto primaries = r.uint(2), transfer = r.uint(2), matrix = r.uint(2), range = r.uint(1);
    if (!primaries || !transfer || !matrix || !range) return std::nullopt;
    return Nclx{static_cast<int>(*primaries), static_cast<int>(*transfer), static_cast<int>(*matrix),
                (*range & 0x80) != 0};
}

// A colour box holding an ICC profile, restricted or not.
bool is_icc(Reader r)
{
    if (!r.has(4)) return false;
    const std::string_view type(reinterpret_cast<const char*>(r.data), 4);
    return type == "prof" || type == "rICC";
}

// The mastering display's peak (mdcv, in units of 0.0001 cd/m² after its primaries and white
// point) and the content's brightest pixel (clli, in cd/m²).
std::optional<double> read_mdcv_peak(Reader r)
{
    if (!r.has(16)) return std::nullopt;  // a reader placed past its end would read on
    r.at = 16;
    const auto peak = r.uint(4);
    if (!peak || !r.uint(4)) return std::nullopt;
    return static_cast<double>(*peak) * 0.0001;
}

std::optional<double> read_clli_peak(Reader r)
{
    const auto peak = r.uint(2);
    if (!peak || !r.uint(2)) return std::nullopt;
    return static_cast<double>(*peak);
}

[[noreturn]] void refuse(const std::string& why) { throw InvalidHeic(why); }

std::string size_text(std::uint64_t width, std::uint64_t height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

std::string format_text(int luma_bits, int chroma_bits, int chroma_format)
{
    static const char* const chroma[] = {"grey", "4:2:0", "4:2:2", "4:4:4"};
    const std::string depth = chroma_format == 0 || luma_bits == chroma_bits
                                  ? std::to_string(luma_bits) + "-bit"
                                  : std::to_string(luma_bits) + "-bit luma, " + std::to_string(chroma_bits) + "-bit chroma";
    return depth + " " + chroma[chroma_format & 3];
}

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

// What an HEVC configuration record says about the stream, when it is one this path decodes:
// the depths libavcodec decodes photos in (8, 10, 12 bits; luma and chroma alike, as it wants
// them), every chroma format.
struct StreamFormat {
    int chroma = 1;
    int bits = 8;
};

std::optional<StreamFormat> plain_hvcc(Reader r)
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

// A clean aperture: width, height and the offset of its centre, as fractions.
struct Clap {
    std::int64_t width_n, width_d, height_n, height_d, x_n, x_d, y_n, y_d;
};

std::optional<Clap> read_clap(Reader r)
{
    std::int64_t v[8];
    for (std::int64_t& x : v) {
        auto u = r.uint(4);
        if (!u) return std::nullopt;
        x = static_cast<std::int32_t>(static_cast<std::uint32_t>(*u));  // the offsets are signed
    }
    // Sizes and denominators of photos; beyond these the arithmetic below could overflow.
    for (int i : {1, 3, 5, 7})
        if (v[i] < 1 || v[i] > 65536) return std::nullopt;
    for (int i : {0, 2})
        if (v[i] < 1 || v[i] > (1 << 30)) return std::nullopt;
    for (int i : {4, 6})
        if (v[i] < -(1 << 30) || v[i] > (1 << 30)) return std::nullopt;
    return Clap{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

// What irot, imir and clap do, in the order they are associated, as libheif applies them.
struct Transform {
    char kind;  // 'r' (irot), 'm' (imir), 'c' (clap)
    int value;  // anticlockwise quarter turns, or the mirror axis
    Clap clap;
};

// The properties of one item that decoding needs.
struct ItemProperties {
    const Box* hvcc = nullptr;
    std::optional<Ispe> ispe;
    std::optional<Nclx> nclx;
    std::optional<Nclx> later_nclx;  // the last of later ones that convert otherwise
    bool icc = false;
    std::optional<double> mastering_peak, content_peak;
    std::vector<Transform> transforms;
    bool unknown_essential = false;
    std::string_view repeated;  // an irot, imir or clap associated more than once
};

ItemProperties properties_of(const HeifMeta& meta, const Item& item)
{
    ItemProperties p;
    int irot = 0, imir = 0, clap = 0;
    for (const heif::ItemProperty& association : item.properties) {
        const Box& box = meta.properties[association.index];
        if (association.essential && !known_property(box.type)) p.unknown_essential = true;
        // Which of them comes first decides the picture: twice is no picture's description.
        const bool again = (box.type == "irot" && ++irot == 2) || (box.type == "imir" && ++imir == 2) ||
                           (box.type == "clap" && ++clap == 2);
        if (again && p.repeated.empty()) p.repeated = box.type;
        if (box.type == "hvcC" && !p.hvcc) {
            p.hvcc = &box;
        } else if (box.type == "ispe" && !p.ispe) {
            p.ispe = read_ispe(box.body);
            if (!p.ispe) p.unknown_essential = true;
        } else if (box.type == "colr") {
            if (is_icc(box.body))
                p.icc = true;
            else if (!p.nclx)
                p.nclx = read_nclx(box.body);
            else if (const std::optional<Nclx> later = read_nclx(box.body))
                p.later_nclx = later->matrix != p.nclx->matrix || later->full_range != p.nclx->full_range
                                   ? later
                                   : std::nullopt;
        } else if (box.type == "mdcv" && !p.mastering_peak) {
            p.mastering_peak = read_mdcv_peak(box.body);
        } else if (box.type == "clli" && !p.content_peak) {
            p.content_peak = read_clli_peak(box.body);
        } else if (box.type == "irot") {
            Reader r = box.body;
            auto angle = r.uint(1);
            if (!angle) {
                p.unknown_essential = true;
                continue;
            }
            p.transforms.push_back({'r', static_cast<int>(*angle & 3), {}});
        } else if (box.type == "imir") {
            Reader r = box.body;
            auto axis = r.uint(1);
            if (!axis) {
                p.unknown_essential = true;
                continue;
            }
            p.transforms.push_back({'m', static_cast<int>(*axis & 1), {}});
        } else if (box.type == "clap") {
            const std::optional<Clap> clap = read_clap(box.body);
            if (!clap) {
                p.unknown_essential = true;
                continue;
            }
            p.transforms.push_back({'c', 0, *clap});
        }
    }
    return p;
}

// The colour of a picture coded as `picture`, drawn by `derived` (its grid) if it is a tile.
HeifColour colour_of(const ItemProperties& picture, const ItemProperties* derived)
{
    HeifColour colour;
    colour.nclx = picture.nclx;
    colour.later_nclx = picture.later_nclx;
    const std::optional<Nclx>& described = picture.nclx || !derived ? picture.nclx : derived->nclx;
    if (described) colour.description = {described->primaries, described->transfer};
    colour.icc = picture.icc || (derived && derived->icc);
    const auto either = [&](const std::optional<double> ItemProperties::*peak) {
        const std::optional<double>& own = picture.*peak;
        return own ? *own : derived && derived->*peak ? *(derived->*peak) : 0.0;
    };
    colour.luminance = {either(&ItemProperties::mastering_peak), either(&ItemProperties::content_peak)};
    return colour;
}

// libheif's fractions: C division, which truncates toward zero, and its own rounding.
struct Fraction {
    std::int64_t n, d;
    Fraction operator+(const Fraction& b) const { return {n * b.d + b.n * d, d * b.d}; }
    Fraction operator-(const Fraction& b) const { return {n * b.d - b.n * d, d * b.d}; }
    Fraction operator+(std::int64_t v) const { return {n + v * d, d}; }
    Fraction operator-(std::int64_t v) const { return {n - v * d, d}; }
    Fraction operator/(std::int64_t v) const { return {n, d * v}; }
    std::int64_t round_down() const { return n / d; }
    std::int64_t round() const { return (n + d / 2) / d; }
};

// Applies the primary's transforms to its w x h picture as libheif does: the orientation they
// add up to (0 without irot and imir), and the clean aperture as a rectangle of stored pixels.
// False for what libheif would refuse.
bool apply(const std::vector<Transform>& transforms, int w, int h, int& orientation, HeicLayout::Crop& crop)
{
    int o = 1;
    bool turned = false;
    crop = {0, 0, w, h};
    int shown_w = w, shown_h = h;
    for (const Transform& t : transforms) {
        if (t.kind == 'r') {
            static constexpr int TURNS[4] = {1, 8, 3, 6};
            o = then(o, TURNS[t.value]);
            if (t.value & 1) std::swap(shown_w, shown_h);
            turned = true;
        } else if (t.kind == 'm') {
            // As libheif 1.15 reads the axis: 0 mirrors top to bottom, 1 left to right.
            o = then(o, t.value ? 2 : 4);
            turned = true;
        } else {  // once at most: heic_layout refuses two
            const Clap& c = t.clap;
            const Fraction width{c.width_n, c.width_d}, height{c.height_n, c.height_d};
            const Fraction centre_x = Fraction{c.x_n, c.x_d} + Fraction{shown_w - 1, 2};
            const Fraction centre_y = Fraction{c.y_n, c.y_d} + Fraction{shown_h - 1, 2};
            std::int64_t left = (centre_x - (width - 1) / 2).round_down();
            std::int64_t right = ((width - 1) + left).round();
            std::int64_t top = (centre_y - (height - 1) / 2).round();
            std::int64_t bottom = ((height - 1) + top).round();
            left = std::max<std::int64_t>(left, 0);
            top = std::max<std::int64_t>(top, 0);
            right = std::min<std::int64_t>(right, shown_w - 1);
            bottom = std::min<std::int64_t>(bottom, shown_h - 1);
            // (That the crop has the size libheif's header gives is checked with libvips.)
            if (left >= right || top >= bottom) return false;
            int x0, y0, x1, y1;
            stored_position(o, static_cast<int>(left), static_cast<int>(top), w, h, x0, y0);
            stored_position(o, static_cast<int>(right), static_cast<int>(bottom), w, h, x1, y1);
            crop = {std::min(x0, x1), std::min(y0, y1), std::abs(x1 - x0) + 1, std::abs(y1 - y0) + 1};
            shown_w = static_cast<int>(right - left + 1);
            shown_h = static_cast<int>(bottom - top + 1);
            // Later turns apply to the cropped picture, which the decoder makes the stored one.
            w = crop.width;
            h = crop.height;
        }
    }
    orientation = turned ? o : 0;
    return true;
}

std::optional<HeicTile> tile_data(const HeifFile& file, const Item& item)
{
    if (!item.located) return std::nullopt;
    const std::uint64_t limit = item.in_idat ? (file.meta.idat ? file.meta.idat->size : 0) : file.file_size;
    std::uint64_t total = 0;
    for (const Extent& e : item.extents) {
        if (e.offset > limit || e.length > limit - e.offset) return std::nullopt;
        total += e.length;
        if (total > limit) return std::nullopt;
    }
    return HeicTile{item.in_idat, item.extents};
}

// The bytes of a small item (a grid descriptor), wherever they are.
std::optional<std::vector<std::uint8_t>> small_item_data(const HeifFile& file, const HeicTile& tile, VipsSource* source)
{
    std::uint64_t total = 0;
    for (const Extent& e : tile.extents) total += e.length;
    if (total > MAX_GRID_DESCRIPTOR) return std::nullopt;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(total));
    const std::uint8_t* idat = tile.in_idat ? file.meta.idat->data : nullptr;
    if (!heif::read_extents(source, idat, tile.in_idat, tile.extents, data.data())) return std::nullopt;
    return data;
}

struct Grid {
    int rows, columns;
    std::uint32_t width, height;
};

std::optional<Grid> read_grid(const std::vector<std::uint8_t>& data)
{
    Reader r{data.data(), data.size()};
    auto version = r.uint(1), flags = r.uint(1), rows = r.uint(1), columns = r.uint(1);
    if (!version || !flags || *version != 0) return std::nullopt;
    const int size = (*flags & 1) ? 4 : 2;
    auto width = r.uint(size), height = r.uint(size);
    if (!rows || !columns || !width || !height || *width == 0 || *height == 0) return std::nullopt;
    return Grid{static_cast<int>(*rows) + 1, static_cast<int>(*columns) + 1, static_cast<std::uint32_t>(*width),
                static_cast<std::uint32_t>(*height)};
}

std::vector<std::uint8_t> bytes_of(const Box& box) { return {box.body.data, box.body.data + box.body.size}; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b)
{
    return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

// The refusals below are of layouts that are invalid, not merely unusual: each would have a
// decoder (this one or libheif) spend far more than the file holds, so none is left to libheif.

void refuse_repeated_transform(const ItemProperties& p, const char* what)
{
    if (!p.repeated.empty())
        refuse("the HEIC " + std::string(what) + " has more than one " + std::string(p.repeated) + " property");
}

// A grid drawing one tile many times costs a decode per use: 1 024 uses of one small tile make
// a 256-megapixel picture out of a hundred kilobytes.
void refuse_reused_tiles(const Item& grid)
{
    std::unordered_map<std::uint32_t, std::size_t> uses;
    for (std::uint32_t id : grid.dimg) ++uses[id];
    for (std::uint32_t id : grid.dimg)
        if (uses[id] > 1)
            refuse("the HEIC grid uses item " + std::to_string(id) + " as " + std::to_string(uses[id]) +
                   " of its tiles: each tile must be a picture of its own");
}

// A canvas beyond its tiles is blank where they do not reach, yet costs its whole size.
void refuse_uncovered_canvas(const Grid& grid, const Ispe& tile)
{
    const std::uint64_t covered_w = std::uint64_t{tile.width} * static_cast<std::uint64_t>(grid.columns);
    const std::uint64_t covered_h = std::uint64_t{tile.height} * static_cast<std::uint64_t>(grid.rows);
    if (grid.width > covered_w || grid.height > covered_h)
        refuse("the HEIC grid's canvas is " + size_text(grid.width, grid.height) + " pixels, more than its " +
               std::to_string(grid.rows) + "x" + std::to_string(grid.columns) + " tiles of " +
               size_text(tile.width, tile.height) + " cover");
}

// A tile's box size is what the grid is laid out by; its stream's own size is what decodes.
// Read from the parameter sets, a mismatch is found before anything is decoded.
class SizeCheck {
public:
    // `alone`: the picture is an image of its own, not a grid's tile.
    void check(const ItemProperties& p, bool alone)
    {
        if (!p.hvcc) return;
        if (p.hvcc != last_) {
            last_ = p.hvcc;
            coded_ = hvcc_picture_size(p.hvcc->body.data, p.hvcc->body.size);
        }
        if (!coded_) return;
        // The record's own fields are what both decoders set up for; a stream of another depth or
        // chroma format decodes to a picture that either one shows wrongly, or not at all.
        const std::uint8_t* record = p.hvcc->body.data;
        const int chroma = record[16] & 3, luma_bits = (record[17] & 7) + 8, chroma_bits = (record[18] & 7) + 8;
        if (chroma != coded_->chroma_format || luma_bits != coded_->luma_bits ||
            (chroma != 0 && chroma_bits != coded_->chroma_bits))
            refuse("the file is damaged: its 'hvcC' box says " + format_text(luma_bits, chroma_bits, chroma) +
                   ", but its stream is coded at " +
                   format_text(coded_->luma_bits, coded_->chroma_bits, coded_->chroma_format));
        if (!p.ispe) return;
        // A box larger than its stream claims pixels that are not there: a grid of such tiles
        // would cost its claimed size.
        const bool larger = p.ispe->width > coded_->width || p.ispe->height > coded_->height;
        const bool other = p.ispe->width != coded_->width || p.ispe->height != coded_->height;
        // A smaller one shows part of what its stream codes, as some cameras write a grid's
        // tiles without a conformance window: libheif crops such tiles, at no more than their
        // stream costs, and a picture of its own that a clean aperture crops. Without one,
        // libheif refuses the picture.
        const bool clap = std::any_of(p.transforms.begin(), p.transforms.end(),
                                      [](const Transform& t) { return t.kind == 'c'; });
        if (larger || (other && alone && !clap))
            refuse("the file is damaged: its 'ispe' box says " + size_text(p.ispe->width, p.ispe->height) +
                   " pixels, but its picture is coded at " + size_text(coded_->width, coded_->height));
        if (other) cropped_ = true;
    }
    bool cropped() const { return cropped_; }

private:
    const Box* last_ = nullptr;
    std::optional<CodedSize> coded_;
    bool cropped_ = false;
};

// The bytes that the coded pictures' extents cover, each byte once however many extents point
// at it: what the pictures are really coded in. Extents outside the file (or idat) hold
// nothing; nor do those of items without a location here.
struct CodedBytes {
    std::uint64_t distinct = 0;
    bool shared = false;  // some bytes belong to two pictures
};

CodedBytes coded_bytes(const HeifFile& file, const std::vector<const Item*>& pictures)
{
    using Range = std::pair<std::uint64_t, std::uint64_t>;  // [begin, end)
    // Ranges that overlap are made one; `shared` says whether any two did.
    const auto merge = [](std::vector<Range>& ranges, bool& overlapped) {
        std::sort(ranges.begin(), ranges.end());
        std::vector<Range> merged;
        for (const Range& r : ranges) {
            if (!merged.empty() && r.first < merged.back().second) {
                overlapped = true;
                merged.back().second = std::max(merged.back().second, r.second);
            } else {
                merged.push_back(r);
            }
        }
        ranges.swap(merged);
    };
    CodedBytes coded;
    std::vector<Range> all[2];  // in the file, in idat
    for (const Item* item : pictures) {
        const std::optional<HeicTile> data = tile_data(file, *item);
        if (!data) continue;
        std::vector<Range> own;
        for (const Extent& e : data->extents)
            if (e.length > 0) own.emplace_back(e.offset, e.offset + e.length);
        bool ignored = false;  // one picture's extents may repeat its own bytes: it decodes once
        merge(own, ignored);
        all[data->in_idat].insert(all[data->in_idat].end(), own.begin(), own.end());
    }
    for (std::vector<Range>& ranges : all) {
        merge(ranges, coded.shared);
        for (const auto& [begin, end] : ranges) coded.distinct += end - begin;
    }
    return coded;
}

// Tiles that share coded bytes decode the same data again for each: the same as a tile used
// twice, by another way.
void refuse_shared_tiles(const CodedBytes& coded)
{
    if (coded.shared) refuse("the HEIC grid's tiles share coded data: each tile must be a picture of its own");
}

// The density rule of the gate (photo_gate.h), with the pixels that the pictures decode to and
// the distinct bytes they are coded in rather than the file's size.
void refuse_sparse_pictures(const std::vector<ItemProperties>& properties, const CodedBytes& coded)
{
    std::uint64_t pixels = 0;
    for (const ItemProperties& p : properties)
        if (p.ispe) pixels = saturating_add(pixels, std::uint64_t{p.ispe->width} * p.ispe->height);
    if (pixels <= static_cast<std::uint64_t>(DENSITY_CHECK_PIXELS)) return;
    if (pixels > saturating_multiply(static_cast<std::uint64_t>(MAX_PIXELS_PER_FILE_BYTE), coded.distinct))
        refuse("the HEIC's " + std::to_string(properties.size()) +
               (properties.size() == 1 ? " picture holds " : " tiles hold ") + std::to_string(pixels) + " pixels in " +
               std::to_string(coded.distinct) + " distinct bytes of coded data, more than " +
               std::to_string(MAX_PIXELS_PER_FILE_BYTE) + " pixels a byte: most of its pixels cannot be in the file");
}

// Rewinds the source however the layout is left.
struct Rewind {
    VipsSource* source;
    ~Rewind() { vips_source_rewind(source); }
};

}  // namespace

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

namespace {

void refuse_invalid_inputs(const HeifFile& file, const Item& derived, VipsSource* source);

// The layout of `primary`: the file's primary image, or an image that a derived primary shows.
std::optional<HeicLayout> layout_of(const HeifFile& file, const Item* primary, VipsSource* source)
{
    const HeifMeta& meta = file.meta;
    if (!primary) return std::nullopt;
    const ItemProperties own = properties_of(meta, *primary);
    refuse_repeated_transform(own, "image");

    // The coded pictures the primary is made of: itself, or a grid's tiles.
    std::optional<Grid> grid;
    std::vector<const Item*> tiles;
    if (primary->type == "grid") {
        refuse_reused_tiles(*primary);
        const std::optional<HeicTile> where = tile_data(file, *primary);
        if (!where) return std::nullopt;
        const auto descriptor = small_item_data(file, *where, source);
        if (!descriptor) return std::nullopt;
        grid = read_grid(*descriptor);
        if (!grid) return std::nullopt;
        for (std::uint32_t id : primary->dimg) {
            const Item* tile = meta.item(id);
            if (!tile) return std::nullopt;
            tiles.push_back(tile);
        }
    } else if (primary->type == "hvc1") {
        tiles.push_back(primary);
    } else {
        refuse_invalid_inputs(file, *primary, source);
        return std::nullopt;  // an overlay, AV1, JPEG, uncompressed...
    }
    std::vector<ItemProperties> properties;
    properties.reserve(tiles.size());
    SizeCheck sizes;
    for (const Item* tile : tiles) {
        properties.push_back(tile == primary ? own : properties_of(meta, *tile));
        refuse_repeated_transform(properties.back(), "tile");
        if (tile->type == "hvc1") sizes.check(properties.back(), tile == primary);
    }
    if (grid && !properties.empty() && properties.front().ispe) refuse_uncovered_canvas(*grid, *properties.front().ispe);
    const CodedBytes coded = coded_bytes(file, tiles);
    if (grid) refuse_shared_tiles(coded);
    refuse_sparse_pictures(properties, coded);

    // What this program decodes itself; the rest goes to libheif.
    if (own.unknown_essential || sizes.cropped()) return std::nullopt;
    HeicLayout layout;
    if (grid) {
        if (primary->dimg.size() != static_cast<std::size_t>(grid->rows) * grid->columns) return std::nullopt;
        layout.width = static_cast<int>(grid->width);
        layout.height = static_cast<int>(grid->height);
        layout.rows = grid->rows;
        layout.columns = grid->columns;
    } else {
        if (!own.ispe) return std::nullopt;
        layout.width = static_cast<int>(own.ispe->width);
        layout.height = static_cast<int>(own.ispe->height);
    }
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const Item* tile = tiles[i];
        const ItemProperties& p = properties[i];
        if (tile->type != "hvc1") return std::nullopt;
        if (!p.hvcc || !p.ispe || p.unknown_essential) return std::nullopt;
        // A tile that turns or crops itself is beyond a plain grid.
        if (tile != primary && !p.transforms.empty()) return std::nullopt;
        const std::vector<std::uint8_t> hvcc = bytes_of(*p.hvcc);
        if (layout.hvcc.empty()) {
            const std::optional<StreamFormat> format = plain_hvcc(p.hvcc->body);
            if (!format) return std::nullopt;
            layout.hvcc = hvcc;
            layout.monochrome = format->chroma == 0;
            layout.chroma_format = format->chroma;
            layout.bit_depth = format->bits;
            layout.tile_width = static_cast<int>(p.ispe->width);
            layout.tile_height = static_cast<int>(p.ispe->height);
            if (static_cast<std::uint64_t>(p.ispe->width) * p.ispe->height > MAX_TILE_PIXELS) return std::nullopt;
            // libheif converts each tile by its own colour box and ignores a grid's.
            layout.colour = colour_of(p, grid ? &own : nullptr);
        } else if (hvcc != layout.hvcc || static_cast<int>(p.ispe->width) != layout.tile_width ||
                   static_cast<int>(p.ispe->height) != layout.tile_height) {
            // One decoder serves every tile: they must share their parameter sets and size.
            return std::nullopt;
        } else if (p.nclx != layout.colour.nclx) {
            return std::nullopt;  // tiles of different colours: nothing a camera writes
        }
        std::optional<HeicTile> data = tile_data(file, *tile);
        if (!data) return std::nullopt;
        layout.tiles.push_back(std::move(*data));
    }

    // The grid's output size crops its right and bottom tiles (a canvas beyond them is refused
    // above); each tile shows some of itself.
    const std::int64_t w = layout.width, h = layout.height, tw = layout.tile_width, th = layout.tile_height;
    if (w > tw * layout.columns || h > th * layout.rows || w <= tw * (layout.columns - 1) || h <= th * (layout.rows - 1))
        return std::nullopt;
    if (!apply(own.transforms, layout.width, layout.height, layout.orientation, layout.crop)) return std::nullopt;
    if (std::any_of(layout.tiles.begin(), layout.tiles.end(), [](const HeicTile& t) { return t.in_idat; }))
        layout.idat.assign(meta.idat->data, meta.idat->data + meta.idat->size);
    return layout;
}

// An identity or overlay image shows the images it is derived from, and libheif decodes those
// as it decodes a primary image: a grid behind one costs what it would as the primary. So every
// image it leads to, however deep, is checked once as the primary is, and refused alike.
void refuse_invalid_inputs(const HeifFile& file, const Item& derived, VipsSource* source)
{
    std::unordered_set<std::uint32_t> seen = {derived.id};
    std::vector<const Item*> next = {&derived};
    while (!next.empty()) {
        const Item* item = next.back();
        next.pop_back();
        for (std::uint32_t id : item->dimg) {
            if (!seen.insert(id).second) continue;
            const Item* input = file.meta.item(id);
            if (!input) continue;
            if (input->type == "iden" || input->type == "iovl")
                next.push_back(input);
            else if (input->type == "grid" || input->type == "hvc1")
                (void)layout_of(file, input, source);
        }
    }
}

}  // namespace

std::optional<HeicLayout> heic_layout(const HeifFile& file, VipsSource* source)
{
    return layout_of(file, file.meta.item(file.meta.primary), source);
}

HeifColour heif_colour(const heif::HeifMeta& meta)
{
    const Item* primary = meta.item(meta.primary);
    if (!primary) return {};
    const ItemProperties own = properties_of(meta, *primary);
    // A grid's tiles are the coded pictures; any other primary image is one itself.
    const Item* first = primary->type == "grid" && !primary->dimg.empty() ? meta.item(primary->dimg.front()) : nullptr;
    const ItemProperties picture = first ? properties_of(meta, *first) : ItemProperties{};
    HeifColour colour = first ? colour_of(picture, &own) : colour_of(own, nullptr);
    if (const Box* hvcc = (first ? picture : own).hvcc; hvcc && hvcc->body.size >= 23) {
        colour.chroma_format = hvcc->body.data[16] & 3;
        colour.stream = hvcc_stream_signal(hvcc->body.data, hvcc->body.size);
    }
    return colour;
}

HeifColour heif_colour(VipsSource* source)
{
    const Rewind rewind{source};
    const std::optional<heif::HeifFile> file = heif::read_heif_file(source);
    return file ? heif_colour(file->meta) : HeifColour{};
}

std::optional<SdrMapping> sdr_mapping(const HeifColour& colour)
{
    if (colour.icc) return std::nullopt;
    return SdrMapping::make(colour.description, colour.luminance);
}

std::optional<HeicLayout> heic_layout(VipsSource* source)
{
    const Rewind rewind{source};
    std::optional<heif::HeifFile> file = heif::read_heif_file(source);
    if (!file) return std::nullopt;
    return heic_layout(*file, source);
}

}  // namespace imaging
