// The box structure of a HEIF file, read without decoding anything: the boxes of its meta box
// (items, where their data lie, their references and properties) for the rotation check and the
// HEIC decoder. Every size and offset is checked against what holds it before it is used; a
// structure that cannot be read is refused as a whole (nothing), never guessed at.
#pragma once

#include <vips/vips.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imaging::heif {

// A bounded big-endian reader over one box's payload; every read past the end fails.
struct Reader {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;

    bool has(std::size_t n) const { return n <= size - at; }
    std::size_t left() const { return size - at; }
    std::optional<std::uint64_t> uint(int bytes)
    {
        if (!has(static_cast<std::size_t>(bytes))) return std::nullopt;
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | data[at++];
        return v;
    }
};

struct Box {
    std::string_view type;
    Reader body;
};

// The next child box inside `r`, or nothing at the end or on a malformed header.
std::optional<Box> next_box(Reader& r);

// A stretch of an item's data: in the file, or in the meta box's idat.
struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct ItemProperty {
    std::size_t index;  // into HeifMeta::properties
    bool essential;
};

struct Item {
    std::uint32_t id = 0;
    std::string_view type;  // the infe item type, as "hvc1" or "grid"; empty without an infe
    bool in_idat = false;   // iloc construction method 1
    bool located = false;   // has an iloc entry
    std::vector<Extent> extents;
    std::vector<ItemProperty> properties;  // in ipma order
    std::vector<std::uint32_t> dimg;       // derived-image inputs (grid tiles), in the order listed
};

// What a meta box says. The readers and views point into `payload`, which this owns.
struct HeifMeta {
    std::vector<std::uint8_t> payload;  // the meta box after its version and flags
    std::uint32_t primary = 0;
    std::vector<Item> items;
    std::vector<Box> properties;  // ipco's children, in order (ipma indices are 1-based)
    std::optional<Reader> idat;

    HeifMeta() = default;
    HeifMeta(const HeifMeta&) = delete;  // the views would point into the other's payload
    HeifMeta& operator=(const HeifMeta&) = delete;
    HeifMeta(HeifMeta&&) = default;
    HeifMeta& operator=(HeifMeta&&) = default;

    const Item* item(std::uint32_t id) const;
};

// Reads a meta box's payload (after its version and flags). Nothing when a box the decoder
// needs (pitm, iinf, iloc, iref, iprp) is malformed, or any item is declared twice.
std::optional<HeifMeta> parse_meta(std::vector<std::uint8_t> payload);

// Limits that keep a small damaged file from making the reader set aside much memory.
inline constexpr std::uint64_t MAX_META_BYTES = 16u << 20;

struct HeifFile {
    HeifMeta meta;
    std::uint64_t file_size = 0;
};

// Reads ftyp (which must come first) and the top-level meta box from the start of `source`,
// and rewinds it afterwards. Nothing when the structure cannot be read.
std::optional<HeifFile> read_heif_file(VipsSource* source);

// The reason to refuse a file one of whose property boxes is too short for what its type holds
// (a pixi, colr, clli, mdcv, ispe, irot, imir, clap, pasp or hvcC box), as "the file is
// damaged: its 'pixi' box is cut short"; nothing when every box is whole.
std::optional<std::string> cut_short_property(const HeifMeta& meta);

// The ICC profiles of an item's colour boxes (prof and rICC), in the order associated.
std::vector<Reader> icc_profiles(const HeifMeta& meta, const Item& item);

// Whether the primary image carries its own rotation or mirror property (irot, imir). libheif
// applies those while decoding; the EXIF Orientation must then be ignored, or the picture would
// be turned twice. Reads the structure from the start of `source` and rewinds it afterwards;
// when it cannot be read, answers true: an unturned photo is better than one turned twice.
bool primary_has_transform(const HeifMeta& meta);
bool primary_has_transform(VipsSource* source);

// Whether an item lists its size (ispe) after a property that turns or crops it (irot, imir,
// clap). The size is that of the coded picture wherever it is listed, but libheif 1.15 reckons
// the picture's size along the list, so that it then gives the size before the transforms while
// decoding the picture after them, and libvips refuses the mismatch.
bool size_after_transform(const HeifMeta& meta);

// Moves, in a whole file held in memory, every ispe to the front of its item's associations in
// ipma, the others keeping their order: the same file for the format, as the transforms keep
// their order and ispe is none. The bytes only change places. False when nothing moved or the
// structure cannot be read (the file is then left as it was).
bool put_sizes_first(std::vector<std::uint8_t>& file);

// Reads the payload of a top-level meta box from `source` at its current position, which
// must be the start of the file; the source is left wherever the scan stopped.
std::optional<std::vector<std::uint8_t>> read_meta_payload(VipsSource* source, std::vector<std::uint8_t>* ftyp);

// Reads exactly n bytes at the source's current position.
bool read_exact(VipsSource* source, std::uint8_t* into, std::size_t n);

// Copies an item's extents, one after another, into `into`: from `idat` when the item lies
// there, else from `source` (which may then not be null). The extents must already have been
// checked against the file or the idat.
bool read_extents(VipsSource* source, const std::uint8_t* idat, bool in_idat, const std::vector<Extent>& extents,
                  std::uint8_t* into);

}  // namespace imaging::heif
