#include "imaging/heif/heic_rules.h"

#include "imaging/common/photo_limits.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

namespace imaging {
namespace {

using heif::Extent;
using heif::HeifFile;
using heif::Item;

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

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b)
{
    return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

}  // namespace

void refuse_repeated_transform(const ItemProperties& p, const char* what)
{
    if (!p.repeated.empty())
        refuse("the HEIC " + std::string(what) + " has more than one " + std::string(p.repeated) + " property");
}

void refuse_reused_tiles(const Item& grid)
{
    std::unordered_map<std::uint32_t, std::size_t> uses;
    for (std::uint32_t id : grid.dimg) ++uses[id];
    for (std::uint32_t id : grid.dimg)
        if (uses[id] > 1)
            refuse("the HEIC grid uses item " + std::to_string(id) + " as " + std::to_string(uses[id]) +
                   " of its tiles: each tile must be a picture of its own");
}

void refuse_uncovered_canvas(const Grid& grid, const Ispe& tile)
{
    const std::uint64_t covered_w = std::uint64_t{tile.width} * static_cast<std::uint64_t>(grid.columns);
    const std::uint64_t covered_h = std::uint64_t{tile.height} * static_cast<std::uint64_t>(grid.rows);
    if (grid.width > covered_w || grid.height > covered_h)
        refuse("the HEIC grid's canvas is " + size_text(grid.width, grid.height) + " pixels, more than its " +
               std::to_string(grid.rows) + "x" + std::to_string(grid.columns) + " tiles of " +
               size_text(tile.width, tile.height) + " cover");
}

void SizeCheck::check(const ItemProperties& p, bool alone)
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

void refuse_shared_tiles(const CodedBytes& coded)
{
    if (coded.shared) refuse("the HEIC grid's tiles share coded data: each tile must be a picture of its own");
}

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

}  // namespace imaging
