/*
 * Turns what the boxes say of one item into plain values. properties_of walks the item's
 * associations in their order and hands box bodies to small readers, which answer nothing when a
 * body cannot be read. read_grid runs tile_data, small_item_data and parse_grid in turn and stops
 * at the first that answers nothing. tile_data must come first: it bounds the extents, whose
 * lengths small_item_data then adds up without an overflow check. Readers are passed by value, so
 * reading a box leaves its stored position as it was.
 */
#include "imaging/heif/heif_items.h"

#include <string_view>

namespace imaging {
namespace {

using heif::Box;
using heif::Extent;
using heif::HeifFile;
using heif::HeifMeta;
using heif::Item;
using heif::Reader;

// A grid's descriptor is a few bytes; a larger one is no grid's.
constexpr std::uint64_t MAX_GRID_DESCRIPTOR = 64;

// The properties the decoder knows. An essential property outside this list changes the
// picture in a way this program does not follow, so the photo is left to libheif.
bool known_property(std::string_view type)
{
    for (const char* known : {"hvcC", "ispe", "colr", "pixi", "pasp", "irot", "imir", "clap", "mdcv", "clli"})
        if (type == known) return true;
    return false;
}

std::optional<Ispe> read_ispe(Reader r)
{
    // The first four bytes, the box's version and flags, are passed over unjudged. With a zero
    // side refused, an Ispe that is present has both sides at least 1.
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
    // Only the top bit of the last byte counts, as full range: 0x80 gives true, 0x7f false.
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
    // The minimum that follows is read only to refuse a box cut short. A peak of 10000000 gives
    // 1000 cd/m².
    if (!peak || !r.uint(4)) return std::nullopt;
    return static_cast<double>(*peak) * 0.0001;
}

std::optional<double> read_clli_peak(Reader r)
{
    const auto peak = r.uint(2);
    if (!peak || !r.uint(2)) return std::nullopt;
    return static_cast<double>(*peak);
}

std::optional<Clap> read_clap(Reader r)
{
    // Numerator and denominator of width, height, x and y in turn, so the denominators stand at
    // the odd places and the offsets' numerators at 4 and 6.
    std::int64_t v[8];
    for (std::int64_t& x : v) {
        auto u = r.uint(4);
        if (!u) return std::nullopt;
        x = static_cast<std::int32_t>(static_cast<std::uint32_t>(*u));  // the offsets are signed
    }
    // Sizes and denominators of photos; beyond these the crop's arithmetic (heic_layout.cpp) could
    // overflow.
    for (int i : {1, 3, 5, 7})
        if (v[i] < 1 || v[i] > 65536) return std::nullopt;
    // Read as signed, a size of 0x80000000 or more has become negative and fails here too.
    for (int i : {0, 2})
        if (v[i] < 1 || v[i] > (1 << 30)) return std::nullopt;
    for (int i : {4, 6})
        if (v[i] < -(1 << 30) || v[i] > (1 << 30)) return std::nullopt;
    return Clap{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

// The bytes of a small item (a grid descriptor), wherever they are.
std::optional<std::vector<std::uint8_t>> small_item_data(const HeifFile& file, const HeicTile& tile, VipsSource* source)
{
    std::uint64_t total = 0;
    for (const Extent& e : tile.extents) total += e.length;
    // Judged before the buffer is made, so a large item costs no memory or reading.
    if (total > MAX_GRID_DESCRIPTOR) return std::nullopt;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(total));
    const std::uint8_t* idat = tile.in_idat ? file.meta.idat->data : nullptr;
    if (!heif::read_extents(source, idat, tile.in_idat, tile.extents, data.data())) return std::nullopt;
    return data;
}

std::optional<Grid> parse_grid(const std::vector<std::uint8_t>& data)
{
    Reader r{data.data(), data.size()};
    auto version = r.uint(1), flags = r.uint(1), rows = r.uint(1), columns = r.uint(1);
    if (!version || !flags || *version != 0) return std::nullopt;
    // Bit 0 of the flags widens both sizes from 2 to 4 bytes. Rows and columns are stored less
    // one: 00 00 01 02 0F A0 0B B8 is 2 rows of 3 columns, 4000 by 3000.
    const int size = (*flags & 1) ? 4 : 2;
    auto width = r.uint(size), height = r.uint(size);
    if (!rows || !columns || !width || !height || *width == 0 || *height == 0) return std::nullopt;
    return Grid{static_cast<int>(*rows) + 1, static_cast<int>(*columns) + 1, static_cast<std::uint32_t>(*width),
                static_cast<std::uint32_t>(*height)};
}

}  // namespace

ItemProperties properties_of(const HeifMeta& meta, const Item& item)
{
    ItemProperties p;
    // Each count equals 2 just once, at the second box of its type, and the first type to repeat
    // is kept: irot, imir, irot, imir reports irot.
    int irot = 0, imir = 0, clap = 0;
    for (const heif::ItemProperty& association : item.properties) {
        // The index is used as it stands: it must count from 0 and lie within meta.properties.
        const Box& box = meta.properties[association.index];
        if (association.essential && !known_property(box.type)) p.unknown_essential = true;
        // Which of them comes first decides the picture: twice is no picture's description.
        const bool again = (box.type == "irot" && ++irot == 2) || (box.type == "imir" && ++imir == 2) ||
                           (box.type == "clap" && ++clap == 2);
        if (again && p.repeated.empty()) p.repeated = box.type;
        if (box.type == "hvcC" && !p.hvcc) {
            // Points into meta, which must outlive the result. A second hvcC matches no branch and
            // is passed over.
            p.hvcc = &box;
        } else if (box.type == "ispe" && !p.ispe) {
            p.ispe = read_ispe(box.body);
            // Set even when the association is not marked essential.
            if (!p.ispe) p.unknown_essential = true;
        } else if (box.type == "colr") {
            if (is_icc(box.body))
                p.colour.icc = true;
            else if (const std::optional<Nclx> nclx = read_nclx(box.body))
                p.colour.nclx.push_back(*nclx);
        } else if (box.type == "mdcv" && !p.colour.mastering_peak) {
            p.colour.mastering_peak = read_mdcv_peak(box.body);
        } else if (box.type == "clli" && !p.colour.content_peak) {
            p.colour.content_peak = read_clli_peak(box.body);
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

std::optional<HeicTile> tile_data(const HeifFile& file, const Item& item)
{
    if (!item.located) return std::nullopt;
    const std::uint64_t limit = item.in_idat ? (file.meta.idat ? file.meta.idat->size : 0) : file.file_size;
    std::uint64_t total = 0;
    for (const Extent& e : item.extents) {
        // Subtracting keeps the test from wrapping, as offset + length could: with a limit of 100,
        // offset 90 and length 20, 20 exceeds the 10 left.
        if (e.offset > limit || e.length > limit - e.offset) return std::nullopt;
        total += e.length;
        // Extents may overlap, each within the limit, so their sum is held to it too: 0 to 60
        // given twice makes 120 and fails at 100.
        if (total > limit) return std::nullopt;
    }
    return HeicTile{item.in_idat, item.extents};
}

// The item's type is not looked at here, so the caller must pass a grid item.
std::optional<Grid> read_grid(const HeifFile& file, const Item& grid, VipsSource* source)
{
    const std::optional<HeicTile> where = tile_data(file, grid);
    if (!where) return std::nullopt;
    const std::optional<std::vector<std::uint8_t>> descriptor = small_item_data(file, *where, source);
    if (!descriptor) return std::nullopt;
    return parse_grid(*descriptor);
}

}  // namespace imaging
