#include "imaging/heif/heic_layout.h"

#include "imaging/common/turns.h"
#include "imaging/heif/heic_rules.h"
#include "imaging/heif/hevc_record.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace imaging {
namespace {

using heif::Box;
using heif::HeifFile;
using heif::HeifMeta;
using heif::Item;

// Tiles and items larger than this are no photo's; the decoder is not asked to set them up.
constexpr std::uint64_t MAX_TILE_PIXELS = 64u << 20;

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
        } else {  // once at most: the rules refuse two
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

std::vector<std::uint8_t> bytes_of(const Box& box) { return {box.body.data, box.body.data + box.body.size}; }

// Rewinds the source however the layout is left.
struct Rewind {
    VipsSource* source;
    ~Rewind() { vips_source_rewind(source); }
};

}  // namespace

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
        grid = read_grid(file, *primary, source);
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
            layout.colour = picture_colour(p.colour, grid ? &own.colour : nullptr);
        } else if (hvcc != layout.hvcc || static_cast<int>(p.ispe->width) != layout.tile_width ||
                   static_cast<int>(p.ispe->height) != layout.tile_height) {
            // One decoder serves every tile: they must share their parameter sets and size.
            return std::nullopt;
        } else if (first_nclx(p.colour) != layout.colour.nclx) {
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
    HeifColour colour = first ? picture_colour(picture.colour, &own.colour) : picture_colour(own.colour, nullptr);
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

std::optional<HeicLayout> heic_layout(VipsSource* source)
{
    const Rewind rewind{source};
    std::optional<heif::HeifFile> file = heif::read_heif_file(source);
    if (!file) return std::nullopt;
    return heic_layout(*file, source);
}

}  // namespace imaging
