#include "imaging/heic_layout.h"

#include "imaging/orientation.h"
#include "imaging/photo_gate.h"

#include <algorithm>
#include <array>
#include <string_view>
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

// Orientation as the 2x2 matrix that takes a direction in the stored picture to the upright
// one (y pointing down), indexed by EXIF value.
using Matrix = std::array<int, 4>;  // {a, b, c, d}: x' = a x + b y, y' = c x + d y
constexpr Matrix ORIENTATIONS[9] = {
    {1, 0, 0, 1},                                                   // (unused)
    {1, 0, 0, 1},   {-1, 0, 0, 1}, {-1, 0, 0, -1}, {1, 0, 0, -1},   // 1 to 4
    {0, 1, 1, 0},   {0, -1, 1, 0}, {0, -1, -1, 0}, {0, 1, -1, 0},   // 5 to 8
};

// The properties the decoder knows. An essential property outside this list changes the
// picture in a way this program does not follow, so the photo is left to libheif.
bool known_property(std::string_view type)
{
    for (const char* known : {"hvcC", "ispe", "colr", "pixi", "pasp", "irot", "imir", "clap"})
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
    return Nclx{static_cast<int>(*matrix), (*range & 0x80) != 0};
}

// What an HEVC configuration record says about the stream, when it is one this path decodes.
bool plain_hvcc(Reader r, bool& monochrome)
{
    // 22 bytes of profile, level and format before the arrays of parameter sets.
    if (!r.has(23) || r.data[0] != 1) return false;
    const int chroma = r.data[16] & 3;
    const int luma_bits = (r.data[17] & 7) + 8, chroma_bits = (r.data[18] & 7) + 8;
    const int length_size = (r.data[21] & 3) + 1;
    if (luma_bits != 8 || (chroma != 0 && chroma_bits != 8) || chroma > 1 || length_size == 3) return false;
    // The arrays must be whole: the decoder reads them as they say.
    r.at = 22;
    auto arrays = r.uint(1);
    if (!arrays) return false;
    for (std::uint64_t a = 0; a < *arrays; ++a) {
        auto type = r.uint(1), count = r.uint(2);
        if (!type || !count) return false;
        for (std::uint64_t n = 0; n < *count; ++n) {
            auto length = r.uint(2);
            if (!length || !r.has(static_cast<std::size_t>(*length))) return false;
            r.at += static_cast<std::size_t>(*length);
        }
    }
    monochrome = chroma == 0;
    return true;
}

// The properties of one item that decoding needs.
struct ItemProperties {
    const Box* hvcc = nullptr;
    std::optional<Ispe> ispe;
    std::optional<Nclx> nclx;
    int orientation = 0;  // 0: neither irot nor imir
    bool clap = false;
    bool unknown_essential = false;
};

ItemProperties properties_of(const HeifMeta& meta, const Item& item)
{
    ItemProperties p;
    for (const heif::ItemProperty& association : item.properties) {
        const Box& box = meta.properties[association.index];
        if (association.essential && !known_property(box.type)) p.unknown_essential = true;
        if (box.type == "hvcC" && !p.hvcc) {
            p.hvcc = &box;
        } else if (box.type == "ispe" && !p.ispe) {
            p.ispe = read_ispe(box.body);
            if (!p.ispe) p.unknown_essential = true;
        } else if (box.type == "colr" && !p.nclx) {
            p.nclx = read_nclx(box.body);
        } else if (box.type == "irot") {
            Reader r = box.body;
            auto angle = r.uint(1);
            if (!angle) {
                p.unknown_essential = true;
                continue;
            }
            // Anticlockwise quarter turns.
            static constexpr int TURNS[4] = {1, 8, 3, 6};
            p.orientation = then(p.orientation ? p.orientation : 1, TURNS[*angle & 3]);
        } else if (box.type == "imir") {
            Reader r = box.body;
            auto axis = r.uint(1);
            if (!axis) {
                p.unknown_essential = true;
                continue;
            }
            // As libheif 1.15 reads the axis: 0 mirrors top to bottom, 1 left to right.
            p.orientation = then(p.orientation ? p.orientation : 1, (*axis & 1) ? 2 : 4);
        } else if (box.type == "clap") {
            p.clap = true;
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
    std::vector<std::uint8_t> data;
    for (const Extent& e : tile.extents) {
        const std::size_t at = data.size();
        data.resize(at + static_cast<std::size_t>(e.length));
        if (tile.in_idat) {
            std::copy_n(file.meta.idat->data + e.offset, e.length, data.begin() + static_cast<std::ptrdiff_t>(at));
        } else if (!source || vips_source_seek(source, static_cast<gint64>(e.offset), SEEK_SET) < 0 ||
                   !heif::read_exact(source, data.data() + at, static_cast<std::size_t>(e.length))) {
            return std::nullopt;
        }
    }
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

}  // namespace

int then(int a, int b)
{
    const Matrix& x = ORIENTATIONS[a >= 1 && a <= 8 ? a : 1];
    const Matrix& y = ORIENTATIONS[b >= 1 && b <= 8 ? b : 1];
    const Matrix m = {y[0] * x[0] + y[1] * x[2], y[0] * x[1] + y[1] * x[3], y[2] * x[0] + y[3] * x[2],
                      y[2] * x[1] + y[3] * x[3]};
    for (int o = 1; o <= 8; ++o)
        if (ORIENTATIONS[o] == m) return o;
    return 1;  // not reached: the eight form a group
}

std::optional<HeicLayout> heic_layout(const HeifFile& file, VipsSource* source)
{
    const HeifMeta& meta = file.meta;
    const Item* primary = meta.item(file.meta.primary);
    if (!primary) return std::nullopt;
    const ItemProperties own = properties_of(meta, *primary);
    if (own.unknown_essential || own.clap) return std::nullopt;

    HeicLayout layout;
    layout.orientation = own.orientation;
    std::vector<const Item*> tiles;
    if (primary->type == "hvc1") {
        if (!own.ispe) return std::nullopt;
        layout.width = static_cast<int>(own.ispe->width);
        layout.height = static_cast<int>(own.ispe->height);
        tiles.push_back(primary);
    } else if (primary->type == "grid") {
        const std::optional<HeicTile> where = tile_data(file, *primary);
        if (!where) return std::nullopt;
        const auto descriptor = small_item_data(file, *where, source);
        if (!descriptor) return std::nullopt;
        const std::optional<Grid> grid = read_grid(*descriptor);
        if (!grid || primary->dimg.size() != static_cast<std::size_t>(grid->rows) * grid->columns) return std::nullopt;
        layout.width = static_cast<int>(grid->width);
        layout.height = static_cast<int>(grid->height);
        layout.rows = grid->rows;
        layout.columns = grid->columns;
        for (std::uint32_t id : primary->dimg) {
            const Item* tile = meta.item(id);
            if (!tile) return std::nullopt;
            tiles.push_back(tile);
        }
    } else {
        return std::nullopt;  // an overlay, AV1, JPEG, uncompressed...
    }

    for (const Item* tile : tiles) {
        if (tile->type != "hvc1") return std::nullopt;
        const ItemProperties p = tile == primary ? own : properties_of(meta, *tile);
        if (!p.hvcc || !p.ispe || p.unknown_essential) return std::nullopt;
        // A tile that turns or crops itself is beyond a plain grid.
        if (tile != primary && (p.orientation != 0 || p.clap)) return std::nullopt;
        const std::vector<std::uint8_t> hvcc = bytes_of(*p.hvcc);
        if (layout.hvcc.empty()) {
            bool monochrome = false;
            if (!plain_hvcc(p.hvcc->body, monochrome)) return std::nullopt;
            layout.hvcc = hvcc;
            layout.monochrome = monochrome;
            layout.tile_width = static_cast<int>(p.ispe->width);
            layout.tile_height = static_cast<int>(p.ispe->height);
            if (static_cast<std::uint64_t>(p.ispe->width) * p.ispe->height > MAX_TILE_PIXELS) return std::nullopt;
            // libheif converts each tile by its own colour box and ignores a grid's.
            layout.nclx = p.nclx;
        } else if (hvcc != layout.hvcc || static_cast<int>(p.ispe->width) != layout.tile_width ||
                   static_cast<int>(p.ispe->height) != layout.tile_height) {
            // One decoder serves every tile: they must share their parameter sets and size.
            return std::nullopt;
        } else if (p.nclx.has_value() != layout.nclx.has_value() ||
                   (p.nclx && (p.nclx->matrix != layout.nclx->matrix || p.nclx->full_range != layout.nclx->full_range))) {
            return std::nullopt;  // tiles of different colours: nothing a camera writes
        }
        std::optional<HeicTile> data = tile_data(file, *tile);
        if (!data) return std::nullopt;
        layout.tiles.push_back(std::move(*data));
    }

    // The grid's output size crops its right and bottom tiles; each tile shows some of itself.
    const std::int64_t w = layout.width, h = layout.height, tw = layout.tile_width, th = layout.tile_height;
    if (w > tw * layout.columns || h > th * layout.rows || w <= tw * (layout.columns - 1) || h <= th * (layout.rows - 1))
        return std::nullopt;
    if (std::any_of(layout.tiles.begin(), layout.tiles.end(), [](const HeicTile& t) { return t.in_idat; }))
        layout.idat.assign(meta.idat->data, meta.idat->data + meta.idat->size);
    return layout;
}

std::optional<HeicLayout> heic_layout(VipsSource* source)
{
    std::optional<heif::HeifFile> file = heif::read_heif_file(source);
    std::optional<HeicLayout> layout;
    if (file) layout = heic_layout(*file, source);
    vips_source_rewind(source);
    return layout;
}

std::optional<HeicLayout> own_heic_layout(const OpenedPhoto& photo)
{
    if (photo.kind != PhotoKind::Heif) return std::nullopt;
    std::optional<HeicLayout> layout = heic_layout(photo.source.get_source());
    if (!layout) return std::nullopt;
    const bool turned = swaps_axes(layout->orientation);
    if ((turned ? layout->height : layout->width) != photo.image.width() ||
        (turned ? layout->width : layout->height) != photo.image.height())
        return std::nullopt;
    return layout;
}

}  // namespace imaging
