/*
 * Turns the bytes at the start of a HEIF source into a HeifMeta, answers questions about its
 * properties, and reorders property associations in a file held in memory. read_heif_file drives
 * the reading: read_meta_payload scans the top-level boxes, then parse_meta passes each child of
 * the meta box to its own reader. Those readers share one ItemTable, so they may run in whatever
 * order the boxes lie. Box types and bodies are views into the payload, so they last only as long
 * as the HeifMeta that owns it. The later queries rely on the property indices having been checked
 * while parsing.
 */
#include "imaging/heif/heif_boxes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

namespace imaging::heif {

// The size in a box header counts the header itself, so a size of 24 after an 8-byte header leaves
// a body of 16. On success `r` stands at the next sibling; on failure it may have moved part of
// the way, so callers stop using it then.
std::optional<Box> next_box(Reader& r)
{
    const std::size_t begin = r.at;
    auto size32 = r.uint(4);
    if (!size32 || !r.has(4)) return std::nullopt;
    std::string_view type(reinterpret_cast<const char*>(r.data + r.at), 4);
    r.at += 4;
    std::uint64_t size = *size32;
    // A 32-bit size of 1 means that a 64-bit size follows the type, making the header 16 bytes; a
    // size of 0 means that the box runs to the end of what holds it.
    if (size == 1) {
        auto large = r.uint(8);
        if (!large) return std::nullopt;
        size = *large;
    } else if (size == 0) {
        size = r.size - begin;
    }
    const std::size_t header = r.at - begin;
    // The first test must come before the subtraction: a size smaller than the header would wrap
    // round to a huge unsigned number. The second keeps the body inside its parent, so nested
    // readers can never reach past it.
    if (size < header || size - header > r.size - r.at) return std::nullopt;
    Box box{type, Reader{r.data + r.at, static_cast<std::size_t>(size - header)}};
    r.at += static_cast<std::size_t>(size - header);
    return box;
}

// A linear search, giving null for an id that no box named. The pointer goes into `items` and
// lasts only while that vector is left unchanged.
const Item* HeifMeta::item(std::uint32_t id) const
{
    for (const Item& i : items)
        if (i.id == id) return &i;
    return nullptr;
}

namespace {

// Items by id while the boxes that name them are read, in whatever order they come.
struct ItemTable {
    std::vector<Item>& items;
    // Positions rather than pointers, since a push_back may move the items elsewhere.
    std::unordered_map<std::uint32_t, std::size_t> index;

    // Finds the item or appends an empty one, so an iloc or ipma that comes before iinf still has
    // somewhere to put its data. The reference returned holds only until another new id is added.
    Item& operator[](std::uint32_t id)
    {
        const auto [it, added] = index.emplace(id, items.size());
        if (added) items.push_back(Item{id, {}, false, false, {}, {}, {}});
        return items[it->second];
    }
};

// Reads the version byte and the three bytes of flags that begin a full box, leaving `r` at the
// first field after them. The version then decides how wide the ids and counts that follow are.
bool full_box(Reader& r, std::uint64_t& version, std::uint64_t& flags)
{
    auto v = r.uint(1), f = r.uint(3);
    if (!v || !f) return false;
    version = *v;
    flags = *f;
    return true;
}

bool read_iinf(Reader r, ItemTable& items)
{
    std::uint64_t version, flags;
    if (!full_box(r, version, flags)) return false;
    auto count = r.uint(version == 0 ? 2 : 4);
    if (!count) return false;
    // Kept apart from the item table, where an id may already stand because another box named it
    // first; only a second infe for the same id is an error.
    std::unordered_map<std::uint32_t, bool> seen;
    for (std::uint64_t n = 0; n < *count; ++n) {
        auto infe = next_box(r);
        if (!infe || infe->type != "infe") return false;
        Reader& e = infe->body;
        std::uint64_t v, f;
        if (!full_box(e, v, f)) return false;
        if (v < 2) continue;  // no item type: nothing the decoder can use
        auto id = e.uint(v == 2 ? 2 : 4);
        // The two bytes after the id are read only to step over them; the four-character item type
        // follows.
        if (!id || !e.uint(2) || !e.has(4)) return false;
        if (!seen.emplace(static_cast<std::uint32_t>(*id), true).second) return false;
        Item& item = items[static_cast<std::uint32_t>(*id)];
        item.type = std::string_view(reinterpret_cast<const char*>(e.data + e.at), 4);
    }
    return true;
}

// Reads where each item's data lie. The field widths come first, packed four bits each: 0x4400
// means 4-byte offsets and lengths, and no base or index field. A width of 0 makes uint read
// nothing and give 0, so absent fields need no case of their own.
bool read_iloc(Reader r, ItemTable& items)
{
    std::uint64_t version, flags;
    if (!full_box(r, version, flags) || version > 2) return false;
    auto sizes = r.uint(2);
    if (!sizes) return false;
    const int offset_size = static_cast<int>(*sizes >> 12 & 15), length_size = static_cast<int>(*sizes >> 8 & 15),
              base_size = static_cast<int>(*sizes >> 4 & 15),
              index_size = version >= 1 ? static_cast<int>(*sizes & 15) : 0;
    for (int s : {offset_size, length_size, base_size, index_size})
        if (s != 0 && s != 4 && s != 8) return false;
    auto count = r.uint(version < 2 ? 2 : 4);
    if (!count) return false;
    std::unordered_map<std::uint32_t, bool> seen;
    for (std::uint64_t n = 0; n < *count; ++n) {
        // Every entry has to read an id, so a count larger than the box can hold ends in a failed
        // read, not in a long loop.
        auto id = r.uint(version < 2 ? 2 : 4);
        if (!id) return false;
        std::uint64_t method = 0;
        if (version >= 1) {
            auto m = r.uint(2);
            if (!m) return false;
            method = *m & 15;
        }
        auto reference = r.uint(2), base = r.uint(base_size), extents = r.uint(2);
        if (!reference || !base || !extents) return false;
        // A second entry for an item would add its extents to those of the first and join two
        // descriptions of the data into one, so the whole box is refused.
        if (!seen.emplace(static_cast<std::uint32_t>(*id), true).second) return false;
        Item& item = items[static_cast<std::uint32_t>(*id)];
        // Data in this file (method 0) or in idat (method 1); another file or another item's
        // data is nothing this reader follows.
        item.located = *reference == 0 && method <= 1;
        item.in_idat = method == 1;
        for (std::uint64_t e = 0; e < *extents; ++e) {
            if (!r.uint(index_size)) return false;
            auto offset = r.uint(offset_size), length = r.uint(length_size);
            if (!offset || !length) return false;
            // Tested by subtraction, because the sum itself could wrap round and point back into
            // the file. Whether the extent lies within the file or idat is not checked here.
            if (*offset > UINT64_MAX - *base) return false;
            // A length of 0 stands for "the rest of the file": no tile is stored that way.
            if (*length == 0) item.located = false;
            item.extents.push_back({*base + *offset, *length});
        }
        // An entry without extents has no data to read, so it counts as having no location.
        if (item.extents.empty()) item.located = false;
    }
    return true;
}

// Walks the reference boxes to the end. The ids of every kind of reference are read, so a
// truncated list is refused whatever its type, but only dimg lists are kept. Several dimg boxes
// from one item are joined in file order, and an id repeated within a list stays repeated.
bool read_iref(Reader r, ItemTable& items)
{
    std::uint64_t version, flags;
    if (!full_box(r, version, flags)) return false;
    const int id_size = version == 0 ? 2 : 4;
    while (r.left() > 0) {
        auto reference = next_box(r);
        if (!reference) return false;
        Reader& b = reference->body;
        auto from = b.uint(id_size), count = b.uint(2);
        if (!from || !count) return false;
        std::vector<std::uint32_t> to;
        for (std::uint64_t n = 0; n < *count; ++n) {
            auto id = b.uint(id_size);
            if (!id) return false;
            to.push_back(static_cast<std::uint32_t>(*id));
        }
        if (reference->type == "dimg") {
            Item& item = items[static_cast<std::uint32_t>(*from)];
            item.dimg.insert(item.dimg.end(), to.begin(), to.end());
        }
    }
    return true;
}

bool read_iprp(Reader r, ItemTable& items, std::vector<Box>& properties)
{
    // The ipma boxes are set aside until all children have been walked: one may come before ipco,
    // and its indices can be checked only once the property list is complete.
    std::vector<Reader> ipmas;
    bool have_ipco = false;
    while (r.left() > 0) {
        auto child = next_box(r);
        if (!child) return false;
        if (child->type == "ipco" && !have_ipco) {
            have_ipco = true;
            Reader ipco = child->body;
            while (ipco.left() > 0) {
                auto property = next_box(ipco);
                if (!property) return false;
                properties.push_back(*property);
            }
        } else if (child->type == "ipma") {
            ipmas.push_back(child->body);
        }
    }
    // Shared by all the ipma boxes, so an item may have its associations in only one of them, and
    // only once.
    std::unordered_map<std::uint32_t, bool> seen;
    for (Reader ipma : ipmas) {
        std::uint64_t version, flags;
        if (!full_box(ipma, version, flags)) return false;
        auto entries = ipma.uint(4);
        if (!entries) return false;
        const bool wide = flags & 1;
        for (std::uint64_t e = 0; e < *entries; ++e) {
            auto id = ipma.uint(version < 1 ? 2 : 4), count = ipma.uint(1);
            if (!id || !count) return false;
            if (!seen.emplace(static_cast<std::uint32_t>(*id), true).second) return false;
            Item& item = items[static_cast<std::uint32_t>(*id)];
            for (std::uint64_t a = 0; a < *count; ++a) {
                auto value = ipma.uint(wide ? 2 : 1);
                if (!value) return false;
                // The top bit marks the property as essential and the rest is a 1-based index:
                // 0x83 in the narrow form, or 0x8003 in the wide one, is essential property 3,
                // stored as index 2.
                const std::uint64_t index = *value & (wide ? 0x7fff : 0x7f);
                const bool essential = *value >> (wide ? 15 : 7);
                if (index == 0) continue;  // "no property"
                // This check is what lets primary_has_transform and size_after_transform index the
                // properties without testing again.
                if (index > properties.size()) return false;
                item.properties.push_back({static_cast<std::size_t>(index - 1), essential});
            }
        }
    }
    return true;
}

}  // namespace

// Walks the children of the meta box once, skipping types it does not know. pitm, iinf and iloc
// must be present, while iref and iprp may be missing; a failure in any of them discards the whole
// result.
std::optional<HeifMeta> parse_meta(std::vector<std::uint8_t> payload)
{
    HeifMeta meta;
    // The payload moves into `meta` before any view is taken of it. Moving a vector hands over its
    // buffer without relocating the bytes, so the views stay good when `meta` itself is moved out
    // to the caller.
    meta.payload = std::move(payload);
    Reader r{meta.payload.data(), meta.payload.size()};
    ItemTable items{meta.items, {}};
    bool have_primary = false, have_iinf = false, have_iloc = false, have_iref = false, have_iprp = false;
    while (r.left() > 0) {
        auto box = next_box(r);
        if (!box) return std::nullopt;
        // Only the first of each box counts, as the format allows one.
        if (box->type == "pitm" && !have_primary) {
            std::uint64_t version, flags;
            if (!full_box(box->body, version, flags)) return std::nullopt;
            auto id = box->body.uint(version == 0 ? 2 : 4);
            if (!id) return std::nullopt;
            meta.primary = static_cast<std::uint32_t>(*id);
            have_primary = true;
        } else if (box->type == "iinf" && !have_iinf) {
            if (!read_iinf(box->body, items)) return std::nullopt;
            have_iinf = true;
        } else if (box->type == "iloc" && !have_iloc) {
            if (!read_iloc(box->body, items)) return std::nullopt;
            have_iloc = true;
        } else if (box->type == "iref" && !have_iref) {
            if (!read_iref(box->body, items)) return std::nullopt;
            have_iref = true;
        } else if (box->type == "iprp" && !have_iprp) {
            if (!read_iprp(box->body, items, meta.properties)) return std::nullopt;
            have_iprp = true;
        } else if (box->type == "idat" && !meta.idat) {
            meta.idat = box->body;
        }
    }
    if (!have_primary || !have_iinf || !have_iloc) return std::nullopt;
    return meta;
}

// A source may give fewer bytes than asked for, so the read is repeated until `n` have come. The
// end of the data (0) and an error (negative) both fail, and `into` may then be partly filled.
bool read_exact(VipsSource* source, std::uint8_t* into, std::size_t n)
{
    while (n > 0) {
        const gint64 got = vips_source_read(source, into, n);
        if (got <= 0) return false;
        into += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// `into` must have room for the sum of the extents' lengths, as nothing here checks it. Offsets
// count from the start of the idat body or of the source. After a failure the earlier extents have
// already been written.
bool read_extents(VipsSource* source, const std::uint8_t* idat, bool in_idat, const std::vector<Extent>& extents,
                  std::uint8_t* into)
{
    for (const Extent& e : extents) {
        const auto n = static_cast<std::size_t>(e.length);
        if (n == 0) continue;
        if (in_idat)
            std::memcpy(into, idat + e.offset, n);
        else if (!source || vips_source_seek(source, static_cast<gint64>(e.offset), SEEK_SET) < 0 ||
                 !read_exact(source, into, n))
            return false;
        into += n;
    }
    return true;
}

// Steps from one top-level box to the next by reading its header and seeking over its body, until
// it meets meta. `ftyp` may be null; it is filled only when the very first box is an ftyp of at
// most 4096 bytes, and is otherwise left as it was.
std::optional<std::vector<std::uint8_t>> read_meta_payload(VipsSource* source, std::vector<std::uint8_t>* ftyp)
{
    for (bool first = true;; first = false) {
        std::uint8_t header[16];
        if (!read_exact(source, header, 8)) return std::nullopt;
        // The first byte is widened before the shift: as an int, a value of 128 or more shifted by
        // 24 would reach the sign bit. The bytes 00 00 00 18 give 24.
        std::uint64_t size = std::uint64_t{header[0]} << 24 | header[1] << 16 | header[2] << 8 | header[3];
        std::size_t header_size = 8;
        if (size == 1) {
            if (!read_exact(source, header + 8, 8)) return std::nullopt;
            size = 0;
            for (int i = 8; i < 16; ++i) size = size << 8 | header[i];
            header_size = 16;
        }
        // From here on `size - header_size` cannot wrap round, except for a size of 0, which each
        // use below rules out first.
        if (size != 0 && size < header_size) return std::nullopt;
        const bool is_ftyp = std::memcmp(header + 4, "ftyp", 4) == 0;
        if (ftyp && first && is_ftyp && size != 0 && size - header_size <= 4096) {
            ftyp->resize(static_cast<std::size_t>(size - header_size));
            if (!read_exact(source, ftyp->data(), ftyp->size())) return std::nullopt;
            continue;
        }
        if (std::memcmp(header + 4, "meta", 4) == 0) {
            // The limit is applied before the buffer is set aside, so a size claimed by the header
            // alone cannot demand much memory. At least 4 bytes are needed for the version and
            // flags erased below.
            if (size == 0 || size - header_size > MAX_META_BYTES || size - header_size < 4) return std::nullopt;
            std::vector<std::uint8_t> body(static_cast<std::size_t>(size - header_size));
            if (!read_exact(source, body.data(), body.size())) return std::nullopt;
            body.erase(body.begin(), body.begin() + 4);  // version and flags
            return body;
        }
        if (size == 0) return std::nullopt;  // a box running to the end, and no meta before it
        // A skip beyond what a seek can take would wrap round into a step backwards.
        if (size - header_size > static_cast<std::uint64_t>(G_MAXINT64)) return std::nullopt;
        // The source stands just after the header, so the step is the length of the body, not of
        // the whole box.
        if (vips_source_seek(source, static_cast<gint64>(size - header_size), SEEK_CUR) < 0) return std::nullopt;
    }
}

// Rewinds before reading, as the scan starts from the current position, and again on every way
// out. A source whose length is unknown or zero gives nothing. An ftyp that is not the first box
// leaves `ftyp` empty and so fails the test of its size.
std::optional<HeifFile> read_heif_file(VipsSource* source)
{
    std::optional<HeifFile> file;
    if (vips_source_rewind(source) == 0) {
        const gint64 length = vips_source_length(source);
        std::vector<std::uint8_t> ftyp;
        std::optional<std::vector<std::uint8_t>> payload;
        // A major brand and a version at least, or this is no HEIF file.
        if (length > 0 && (payload = read_meta_payload(source, &ftyp)) && ftyp.size() >= 8) {
            std::optional<HeifMeta> meta = parse_meta(std::move(*payload));
            if (meta) file = HeifFile{std::move(*meta), static_cast<std::uint64_t>(length)};
        }
    }
    vips_source_rewind(source);
    return file;
}

namespace {

// Whether a property box of a type this program reads holds all that its type lays out; types
// it does not read pass.
bool whole_property(const Box& box)
{
    Reader r = box.body;
    const std::string_view type = box.type;
    if (type == "ispe") return r.has(12);
    if (type == "irot" || type == "imir") return r.has(1);
    if (type == "clli") return r.has(4);
    if (type == "pasp") return r.has(8);
    if (type == "mdcv") return r.has(24);
    if (type == "clap") return r.has(32);
    if (type == "pixi") {  // version and flags, the channel count, a depth for each channel
        // Three channels, for example, need 5 + 3 = 8 bytes in all.
        if (!r.has(5)) return false;
        r.at = 4;
        const auto channels = r.uint(1);
        return channels && r.has(static_cast<std::size_t>(*channels));
    }
    if (type == "colr") {
        if (!r.has(4)) return false;
        const std::string_view colour(reinterpret_cast<const char*>(r.data), 4);
        r.at = 4;
        if (colour == "nclx") return r.has(7);
        if (colour != "prof" && colour != "rICC") return true;
        // An ICC profile says its own size first, in a header of 128 bytes.
        const auto size = r.uint(4);
        // The size counts its own four bytes, which have just been read: a profile of 128 bytes
        // needs 124 more. The lower bound comes first, so the subtraction cannot wrap round.
        return size && *size >= 128 && *size - 4 <= r.left();
    }
    if (type == "hvcC") {  // 22 bytes of profile and format, then the arrays of parameter sets
        if (!r.has(23)) return false;
        r.at = 22;
        const auto arrays = r.uint(1);
        if (!arrays) return false;
        // Each array is a byte for its kind, a 2-byte count, and that many units, each led by a
        // 2-byte length. The lengths are walked to the last one, since a cut may fall inside any
        // unit.
        for (std::uint64_t a = 0; a < *arrays; ++a) {
            const auto kind = r.uint(1), count = r.uint(2);
            if (!kind || !count) return false;
            for (std::uint64_t n = 0; n < *count; ++n) {
                const auto length = r.uint(2);
                if (!length || !r.has(static_cast<std::size_t>(*length))) return false;
                r.at += static_cast<std::size_t>(*length);
            }
        }
        return true;
    }
    return true;
}

}  // namespace

// Looks at every child of ipco, whether or not an item uses it, and names the first one in file
// order that is too short.
std::optional<std::string> cut_short_property(const HeifMeta& meta)
{
    for (const Box& box : meta.properties)
        if (!whole_property(box)) return "the file is damaged: its '" + std::string(box.type) + "' box is cut short";
    return std::nullopt;
}

// The readers returned are views into the payload of `meta`, which must outlive them. Each starts
// after the four-character colour type, at the first byte of the profile itself.
std::vector<Reader> icc_profiles(const HeifMeta& meta, const Item& item)
{
    std::vector<Reader> profiles;
    for (const ItemProperty& p : item.properties) {
        if (p.index >= meta.properties.size()) continue;
        const Box& box = meta.properties[p.index];
        if (box.type != "colr" || box.body.size < 4) continue;
        const std::string_view colour(reinterpret_cast<const char*>(box.body.data), 4);
        if (colour == "prof" || colour == "rICC") profiles.push_back({box.body.data + 4, box.body.size - 4});
    }
    return profiles;
}

bool primary_has_transform(const HeifMeta& meta)
{
    const Item* primary = meta.item(meta.primary);
    if (!primary) return false;  // named by nothing but pitm: no properties at all
    return std::any_of(primary->properties.begin(), primary->properties.end(), [&](const ItemProperty& p) {
        const std::string_view type = meta.properties[p.index].type;
        return type == "irot" || type == "imir";
    });
}

// Goes through each item's associations in ipma order, starting afresh for each item. The list
// irot, ispe answers true; ispe, irot answers false, as does a transform on one item with an ispe
// on another.
bool size_after_transform(const HeifMeta& meta)
{
    for (const Item& item : meta.items) {
        bool transformed = false;
        for (const ItemProperty& p : item.properties) {
            const std::string_view type = meta.properties[p.index].type;
            if (type == "irot" || type == "imir" || type == "clap") transformed = true;
            if (type == "ispe" && transformed) return true;
        }
    }
    return false;
}

namespace {

// The box `type` among the children `r` holds, or nothing.
std::optional<Box> child_box(Reader r, std::string_view type)
{
    // `r` is a copy, so each search starts where the caller's reader stands and leaves it there;
    // iprp can thus be searched for ipco and then for ipma.
    while (r.left() > 0) {
        const auto box = next_box(r);
        if (!box) return std::nullopt;
        if (box->type == type) return box;
    }
    return std::nullopt;
}

}  // namespace

// Finds ipma by going down through meta and iprp, notes which ipco entries are ispe, then rewrites
// each item's run of associations in place. No box changes its length, so the offsets stored in
// iloc still hold. Only the first ipma is handled.
bool put_sizes_first(std::vector<std::uint8_t>& file)
{
    std::optional<Box> meta = child_box(Reader{file.data(), file.size()}, "meta");
    if (!meta || !meta->body.has(4)) return false;
    meta->body.at = 4;  // version and flags
    const std::optional<Box> iprp = child_box(meta->body, "iprp");
    if (!iprp) return false;
    const std::optional<Box> ipco = child_box(iprp->body, "ipco");
    std::optional<Box> ipma = child_box(iprp->body, "ipma");
    if (!ipco || !ipma) return false;
    std::vector<bool> is_size;  // by 0-based ipco index
    for (Reader r = ipco->body; r.left() > 0;) {
        const auto property = next_box(r);
        if (!property) return false;
        is_size.push_back(property->type == "ispe");
    }
    Reader& r = ipma->body;
    std::uint64_t version, flags;
    const auto entries = full_box(r, version, flags) ? r.uint(4) : std::nullopt;
    if (!entries) return false;
    const int width = flags & 1 ? 2 : 1;
    bool moved = false;
    for (std::uint64_t e = 0; e < *entries; ++e) {
        const auto count = r.uint(version < 1 ? 2 : 4) ? r.uint(1) : std::nullopt;
        // The whole run is checked before it is copied, so the loop below needs no checks: five
        // wide associations must have 10 bytes left.
        if (!count || !r.has(static_cast<std::size_t>(*count * width))) return false;
        // The associations as they lie in the file, stably sorted with the sizes first.
        std::uint8_t* begin = file.data() + (r.data - file.data()) + r.at;
        // Each association has room for two bytes and starts as zeros, so in the narrow form the
        // unused second byte stays equal when the lists are compared.
        std::vector<std::array<std::uint8_t, 2>> associations(static_cast<std::size_t>(*count));
        for (auto& a : associations) {
            std::copy_n(r.data + r.at, width, a.begin());
            r.at += static_cast<std::size_t>(width);
        }
        // The essential bit is masked off only for the lookup and moves along with its index. If
        // property 1 is the ispe, the narrow list 82 01 becomes 01 82. Index 0 and indices past
        // the end of ipco count as not being a size.
        const auto size_first = [&](const std::array<std::uint8_t, 2>& a) {
            const std::size_t index = width == 2 ? (a[0] & 0x7f) << 8 | a[1] : a[0] & 0x7f;
            return index > 0 && index <= is_size.size() && is_size[index - 1];
        };
        const auto listed = associations;
        std::stable_partition(associations.begin(), associations.end(), size_first);
        // An item already in order is not written, so the result is true only if some bytes really
        // changed places.
        if (associations == listed) continue;
        for (const auto& a : associations) begin = std::copy_n(a.begin(), width, begin);
        moved = true;
    }
    return moved;
}

bool primary_has_transform(VipsSource* source)
{
    const std::optional<HeifFile> file = read_heif_file(source);
    return !file || primary_has_transform(file->meta);
}

}  // namespace imaging::heif
