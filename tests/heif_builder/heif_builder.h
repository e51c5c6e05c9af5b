// HEIF files put together box by box, for the tests and the fuzz seeds: grids, idat, several
// extents, 32-bit sizes and ids, turns and damage that libvips never writes. The coded pictures
// come from libheif's own encoder through libvips, so every file decodes for real.
#pragma once

#include <vips/vips8>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace heif_builder {

using Bytes = std::vector<std::uint8_t>;

// One HEVC (or AV1) picture as libheif coded it: its configuration record (hvcC, or av1C) and
// its NAL units (or OBUs).
struct Coded {
    Bytes hvcc;
    Bytes data;
};

// Codes `image` (8-bit RGB, at least 64 pixels each way) as one HEVC picture. Throws
// vips::VError when libvips cannot write HEIC here.
Coded encode(const vips::VImage& image, int quality = 40);
// The same with libheif's AV1 encoder, for AVIF; throws vips::VError when there is none.
Coded encode_av1(const vips::VImage& image, int quality = 40);

struct Property {
    std::string type;
    Bytes payload;
    bool essential = false;
};

Property hvcc(const Bytes& record);
Property av1c(const Bytes& record);

// The configuration record with its sequence parameter set saying the samples are limited
// range (VUI video_full_range_flag 0), as some phones write them: libheif's encoder writes full
// range only. Throws for a set laid out beyond what this reads (scaling lists, predicted
// reference picture sets, no video signal type).
Bytes limited_range(const Bytes& record);
// The same with the range, and the matrix too when `matrix` is not negative (a colour
// description of unspecified primaries and transfer put in if the set has none), as given.
Bytes stream_signal(const Bytes& record, bool full_range, int matrix);
// A NAL unit's payload as the stream carries it: an emulation-prevention 3 wherever two zero
// bytes come before one of 0 to 3.
Bytes with_emulation_prevention(const Bytes& rbsp);
// The configuration record's NAL units of one type (32 VPS, 33 SPS, 34 PPS), as it stores them.
std::vector<Bytes> record_units(const Bytes& record, int nal_type);
// A picture parameter set with its init_qp raised by `by`: pictures coded with the old one
// decode to other (blockier) pixels, yet without an error.
Bytes raised_init_qp(const Bytes& pps, int by);
// NAL units as an item's data holds them, each after a 4-byte length (libheif's encoder's).
Bytes item_data(const std::vector<Bytes>& units);
Property ispe(std::uint32_t width, std::uint32_t height);
Property irot(int anticlockwise_degrees);
Property imir(int axis);
Property nclx(int matrix, bool full_range);
// A clean aperture of width x height (as fractions) whose centre lies (x, y) off the picture's.
Property clap(std::int32_t width_n, std::int32_t width_d, std::int32_t height_n, std::int32_t height_d,
              std::int32_t x_n, std::int32_t x_d, std::int32_t y_n, std::int32_t y_d);

// A grid descriptor: rows x columns tiles cropped to width x height, with 32-bit sizes if wide.
Bytes grid(int rows, int columns, std::uint32_t width, std::uint32_t height, bool wide = false);

struct Item {
    std::uint32_t id = 0;
    std::string type;  // "hvc1", "grid", ...
    std::vector<Property> properties;
    Bytes data;
    bool in_idat = false;
    int extents = 1;  // the data split in this many pieces, stored last piece first
    std::vector<std::uint32_t> dimg;
    bool hidden = false;  // tiles are, so that only the grid is a picture of its own
    std::uint32_t offset_shift = 0;  // added to the offsets iloc gives, for damaged files
    std::uint32_t data_of = 0;  // when set, iloc gives this item the extents of that (earlier) item
    std::uint16_t data_reference_index = 0;  // iloc's: 0 is this file
    // An association with this 1-based ipco index after the item's own, whatever ipco holds
    // (0: none), for damaged files.
    std::uint32_t extra_property_index = 0;
};

struct File {
    std::uint32_t primary = 0;
    std::vector<Item> items;
    int iloc_version = 1;  // 0 to 2; 2 (and item ids past 16 bits) need 32-bit ids
    std::size_t padding = 0;  // a free box of this many bytes after mdat: file bytes that hold no picture
    std::string brand = "heic";  // ftyp's major brand, also listed beside mif1: "avif" for AV1
};

Bytes build(const File& file);

// A grid of rows x columns tiles of one coded picture each, cut from `image` (whose size must
// be a multiple of `tile`), cropped to width x height. Item 1 is the grid, tiles from 2 on.
File grid_file(const vips::VImage& image, int tile, std::uint32_t width, std::uint32_t height, int quality = 40);
// `image` coded as one picture, the primary and only item (1), with its size.
File single_item(const vips::VImage& image);

}  // namespace heif_builder
