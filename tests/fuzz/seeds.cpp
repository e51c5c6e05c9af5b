/*
 * Fills a folder with small input photos and returns the paths it wrote. Most pictures are
 * computed in memory, given metadata or another interpretation, and saved by libvips under a name
 * whose suffix picks the format. The HEIC grids go another way: plain_grid codes its tiles once,
 * the seeds made of it copy that description, edit it and have heif_builder turn it into bytes.
 * The header seeds use neither, as they copy boxes out of existing files. libvips has to be
 * initialised before the first two writers run.
 */
#include "seeds.h"

#include "heif_builder.h"

#include <vips/vips8>

#include <cstdint>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fuzz_seeds {
namespace {

namespace fs = std::filesystem;
using vips::VImage;

// Quadrants of different colours with a soft gradient: some detail to code, still small.
VImage picture(int width, int height, int bands)
{
    std::vector<std::uint8_t> data(static_cast<std::size_t>(width) * height * bands);
    static const int colours[4][4] = {{230, 20, 20, 255}, {20, 230, 20, 128}, {20, 20, 230, 0}, {230, 230, 20, 200}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < bands; ++c) {
                // The lower half adds 2 and the right half adds 1: in a 48x32 picture the pixel at
                // x=30, y=20 takes colour 3. With fewer than four bands only the first numbers of
                // each colour are used.
                const int base = colours[(y >= height / 2) * 2 + (x >= width / 2)][c];
                // The sum wraps at 256, which puts hard edges into the bright quadrants: base 230
                // at x=20, y=10 gives 260, stored as 4.
                data[(static_cast<std::size_t>(y) * width + x) * bands + c] =
                    static_cast<std::uint8_t>((base + x + y) & 0xff);
            }
    // libvips has to take its own copy of the pixels, since the vector is gone when this returns
    // and the image is read later, when it is saved.
    return VImage(vips_image_new_from_memory_copy(data.data(), data.size(), width, height, bands, VIPS_FORMAT_UCHAR));
}

// Relabels the bands without touching the pixels, so that one band counts as grey and a second one
// as its alpha.
VImage grey(VImage image) { return image.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)); }

VImage with_orientation(VImage image, int orientation)
{
    // Metadata goes on a fresh copy because libvips images can be shared, and a change in place
    // would show up for whoever else holds the image.
    image = image.copy();
    image.set(VIPS_META_ORIENTATION, orientation);
    return image;
}

VImage with_profile(VImage image, const char* name)
{
    VipsBlob* blob = nullptr;
    // The call can succeed and still give no profile, so the blob is checked as well as the
    // result.
    if (vips_profile_load(name, &blob, nullptr) != 0 || !blob) throw vips::VError();
    std::size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    image = image.copy();
    // The image gets its own copy of the profile, so the blob's reference can be dropped right
    // after.
    vips_image_set_blob_copy(image.get_image(), VIPS_META_ICC_NAME, data, size);
    vips_area_unref(reinterpret_cast<VipsArea*>(blob));
    return image;
}

VImage deep(VImage image, VipsInterpretation interpretation)
{
    // Multiplying by 257 spreads 8 bits over the full 16-bit range: 255 becomes 65535 and 230
    // becomes 59110. The arithmetic yields float pixels, hence the second cast before the label is
    // set.
    return (image.cast(VIPS_FORMAT_USHORT) * 257)
        .cast(VIPS_FORMAT_USHORT)
        .copy(VImage::option()->set("interpretation", interpretation));
}

VImage animation()
{
    // libvips holds an animation as one tall image. These 40 rows with a page height of 20 make
    // two frames, the second inverted so that the frames differ.
    VImage frames = picture(30, 20, 3).join(picture(30, 20, 3).invert(), VIPS_DIRECTION_VERTICAL);
    frames = frames.copy();
    frames.set("page-height", 20);
    return frames;
}

// A grid of HEVC tiles as phones write them, cropped to an odd size: the program's own HEIC
// path rather than libheif's. Coded once for all the seeds made of it.
const heif_builder::File& plain_grid()
{
    // Tiles of 64 from a 128x128 picture give two rows of two: the grid is item 1 and its tiles,
    // in reading order, are items 2 to 5. The seeds below rely on these ids, and they edit copies
    // because this object is shared.
    static const heif_builder::File grid = heif_builder::grid_file(picture(128, 128, 3), 64, 101, 77, 20);
    return grid;
}

// Returns a reference into file.items, which adding another item can leave dangling, so edits look
// an item up again for each change.
heif_builder::Item& item(heif_builder::File& file, std::uint32_t id)
{
    for (heif_builder::Item& i : file.items)
        if (i.id == id) return i;
    // The writers' handlers catch only libvips errors, so a wrong id in an edit reaches the caller
    // instead of quietly dropping a seed.
    throw std::logic_error("no such item in the seed");
}

// The grid turned, its tiles in idat when asked and one of them in two extents.
std::vector<std::uint8_t> heic_grid(bool in_idat)
{
    heif_builder::File file = plain_grid();
    // The first item is the grid, so the turn applies to the assembled picture and not to single
    // tiles.
    file.items.front().properties.push_back(heif_builder::irot(270));
    for (heif_builder::Item& item : file.items) {
        // The flag is set on the grid item too, so its few layout bytes move to idat together with
        // the tiles.
        item.in_idat = in_idat;
        if (item.id == 3) item.extents = 2;
    }
    return heif_builder::build(file);
}

// The grid with limited-range colour boxes on its tiles, which the own path expands as libheif does.
std::vector<std::uint8_t> heic_limited_range_grid()
{
    heif_builder::File file = plain_grid();
    // Item 1 is the grid itself and gets no colour box. The coded streams stay as they are; the
    // change is in the boxes alone.
    for (heif_builder::Item& item : file.items)
        if (item.id != 1) item.properties.push_back(heif_builder::nclx(1, false));
    return heif_builder::build(file);
}

// Sixteen megapixels of flat tiles coded in a few hundred bytes each, padded so that the file's
// size passes the gate's count; the distinct bytes of the tiles do not.
std::vector<std::uint8_t> heic_sparse_grid()
{
    namespace hb = heif_builder;
    // Adding a constant gives float pixels, which is why they are cast back to 8 bits before
    // coding.
    const VImage flat = VImage::black(1024, 1024, VImage::option()->set("bands", 3)) + 120;
    const hb::Coded tile = hb::encode(flat.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)), 10);
    hb::File file;
    file.primary = 1;
    hb::Item grid;
    grid.id = 1;
    grid.type = "grid";
    grid.properties = {hb::ispe(4096, 4096)};
    // Four by four tiles of 1024 fill the canvas exactly, 16,777,216 pixels in all.
    grid.data = hb::grid(4, 4, 4096, 4096);
    file.items.push_back(grid);
    // Items 2 to 17 each carry their own copy of the one coded stream, so mdat holds it 16 times
    // and no two items point at the same bytes.
    for (std::uint32_t id = 2; id < 18; ++id) {
        hb::Item t;
        t.id = id;
        t.type = "hvc1";
        t.hidden = true;
        t.properties = {hb::hvcc(tile.hvcc), hb::ispe(1024, 1024)};
        t.data = tile.data;
        file.items.push_back(t);
        // The reference is added to the grid item inside the file, since the local one was copied
        // when it was pushed.
        file.items.front().dimg.push_back(id);
    }
    // The padding ends up in a free box after mdat, 8 header bytes and 8400 zeros, which no item
    // refers to.
    file.padding = 8400;
    return hb::build(file);
}

void write_bytes(const fs::path& file, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// One file to be saved through libvips. The picture and the options are functions, so each is made
// when its turn comes; the options must be new for each write because write_to_file frees the
// VOption it is given.
struct Seed {
    const char* name;
    std::function<VImage()> image;
    std::function<vips::VOption*()> options;
    // A seed marked false may fail to save and is then left out of the returned paths.
    bool required = true;
};

vips::VOption* none() { return VImage::option(); }

}  // namespace

std::vector<fs::path> write_seeds(const fs::path& folder)
{
    // The options belong to the saver that the suffix selects, so giving a seed another suffix
    // means revising its options as well.
    const std::vector<Seed> seeds = {
        // JPEG: the decoder's own fast path and the formats it leaves to libvips.
        {"exif6.jpg", [] { return with_orientation(picture(48, 32, 3), 6); }, [] { return VImage::option()->set("Q", 75); }},
        {"grey.jpg", [] { return grey(picture(40, 30, 1)); }, none},
        {"progressive-444.jpg", [] { return picture(64, 48, 3); },
         [] { return VImage::option()->set("interlace", true)->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF); }},
        {"restart-markers.jpg", [] { return picture(40, 40, 3); }, [] { return VImage::option()->set("restart_interval", 1); }},
        {"p3.jpg", [] { return with_profile(picture(32, 24, 3), "p3"); }, none},
        {"cmyk.jpg", [] { return picture(24, 16, 4).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK)); }, none},
        {"reduce.jpg", [] { return picture(300, 200, 3); }, [] { return VImage::option()->set("Q", 40); }},
        // PNG: alpha, grey, deep, palette, interlaced.
        {"rgba.png", [] { return picture(40, 30, 4); }, none},
        {"grey-alpha.png", [] { return grey(picture(20, 30, 2)); }, none},
        {"rgb16.png", [] { return deep(picture(24, 16, 3), VIPS_INTERPRETATION_RGB16); }, none},
        {"palette.png", [] { return picture(32, 32, 3); }, [] { return VImage::option()->set("palette", true); }},
        {"interlaced-exif3.png", [] { return with_orientation(picture(30, 20, 3), 3); },
         [] { return VImage::option()->set("interlace", true); }},
        // GIF: a still and an animation.
        {"still.gif", [] { return picture(30, 20, 3); }, none},
        {"two-frames.gif", animation, none},
        // WebP: lossy, lossless with alpha, animated.
        {"lossy.webp", [] { return picture(40, 30, 3); }, [] { return VImage::option()->set("Q", 50); }},
        {"lossless-alpha.webp", [] { return picture(40, 30, 4); }, [] { return VImage::option()->set("lossless", true); }},
        {"two-frames.webp", animation, none},
        // TIFF: plain, compressed and deep, tiled, grey, CMYK.
        {"rgb.tif", [] { return picture(20, 16, 3); }, none},
        {"lzw-rgb16.tif", [] { return deep(picture(20, 16, 3), VIPS_INTERPRETATION_RGB16); },
         [] { return VImage::option()->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_LZW); }},
        {"tiled-jpeg.tif", [] { return picture(40, 40, 3); },
         [] {
             // Tiles of 16 over 40x40 pixels make three columns and three rows, the last of each
             // only half filled.
             return VImage::option()->set("tile", true)->set("tile_width", 16)->set("tile_height", 16)->set(
                 "compression", VIPS_FOREIGN_TIFF_COMPRESSION_JPEG);
         }},
        {"grey-deflate.tif", [] { return grey(picture(24, 24, 1)); },
         [] { return VImage::option()->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE); }},
        {"cmyk.tif", [] { return picture(16, 16, 4).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK)); }, none},
        // HEIF: HEVC with an EXIF orientation; AV1 when this libheif can encode it.
        {"exif6.heic", [] { return with_orientation(picture(64, 48, 3), 6); },
         [] { return VImage::option()->set("Q", 30)->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC); }},
        {"alpha.heic", [] { return picture(32, 32, 4); },
         [] { return VImage::option()->set("Q", 30)->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC); }},
        {"plain.avif", [] { return picture(32, 24, 3); },
         [] { return VImage::option()->set("Q", 30)->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1); }, false},
    };

    std::vector<fs::path> written;
    const std::pair<const char*, std::function<std::vector<std::uint8_t>()>> grids[] = {
        {"grid.heic", [] { return heic_grid(false); }},
        {"grid-idat.heic", [] { return heic_grid(true); }},
        {"grid-limited-range.heic", heic_limited_range_grid},
    };
    for (const auto& [name, make] : grids) {
        try {
            write_bytes(folder / name, make());
            written.push_back(folder / name);
        } catch (const vips::VError& error) {
            // Only libvips errors are given the seed's name here; exceptions raised by the builder
            // itself pass through unchanged.
            throw std::runtime_error(std::string("cannot write ") + name + ": " + error.what());
        }
    }
    for (const Seed& seed : seeds) {
        const fs::path file = folder / seed.name;
        try {
            seed.image().write_to_file(file.string().c_str(), seed.options());
            written.push_back(file);
        } catch (const vips::VError& error) {
            // The exception holds its own copy of the text. Without the clearing, a skipped seed
            // would leave its message in the libvips buffer for a later failure to repeat.
            vips_error_clear();
            if (seed.required) throw std::runtime_error(std::string("cannot write ") + seed.name + ": " + error.what());
        }
    }
    return written;
}

std::vector<fs::path> write_refused_seeds(const fs::path& folder)
{
    namespace hb = heif_builder;
    using Edit = std::function<void(hb::File&)>;
    // Each edit gets a fresh copy of the grid with items 1 to 5. The first names tile 2 twice and
    // leaves tile 4 out; the second makes item 4 list the extents of item 3, and the data of item
    // 4 is then not stored.
    const std::pair<const char*, Edit> edits[] = {
        {"refused-tile-used-twice.heic", [](hb::File& f) { item(f, 1).dimg = {2, 3, 2, 5}; }},
        {"refused-tiles-share-data.heic", [](hb::File& f) { item(f, 4).data_of = 3; }},
        // Twelve megapixels, below the gate's density count, on four tiles of 64x64.
        {"refused-canvas-beyond-tiles.heic", [](hb::File& f) { item(f, 1).data = hb::grid(2, 2, 4000, 3000); }},
        {"refused-ispe-not-stream.heic",
         [](hb::File& f) {
             // grid_file puts a tile's hvcC first and its ispe second, so index 1 is the size. The
             // boxes now claim 128x128 while each stream still codes 64x64.
             for (hb::Item& i : f.items)
                 if (i.id != 1) i.properties[1] = hb::ispe(128, 128);
             // Two by two tiles of the claimed 128 reach 256x256, so this canvas fits what the
             // boxes say, but not the 128x128 that the streams really cover.
             item(f, 1).data = hb::grid(2, 2, 200, 200);
         }},
        {"refused-two-irot.heic",
         [](hb::File& f) {
             item(f, 1).properties.push_back(hb::irot(90));
             item(f, 1).properties.push_back(hb::irot(270));
         }},
        // An identity item as the primary, showing the grid: one tile in all 48 places of it.
        {"refused-grid-behind-iden.heic",
         [](hb::File& f) {
             // Eight columns and six rows of 64 come to exactly 512x384, so the canvas itself
             // agrees with its tiles.
             item(f, 1).data = hb::grid(6, 8, 512, 384);
             item(f, 1).dimg.assign(48, 2);
             item(f, 1).hidden = true;
             // The identity item has no data of its own, so iloc lists it with zero extents; it
             // reaches the grid through dimg.
             hb::Item iden;
             iden.id = 10;
             iden.type = "iden";
             iden.properties = {hb::ispe(512, 384)};
             iden.dimg = {1};
             f.items.push_back(iden);
             f.primary = 10;
         }},
        {"refused-two-clap.heic",
         [](hb::File& f) {
             // Both boxes are centred: the first keeps 81x61 of the 101x77 canvas, the second
             // 61x41.
             item(f, 1).properties.push_back(hb::clap(81, 1, 61, 1, 0, 1, 0, 1));
             item(f, 1).properties.push_back(hb::clap(61, 1, 41, 1, 0, 1, 0, 1));
         }},
    };
    std::vector<fs::path> written;
    try {
        for (const auto& [name, edit] : edits) {
            hb::File file = plain_grid();
            edit(file);
            write_bytes(folder / name, hb::build(file));
            written.push_back(folder / name);
        }
        write_bytes(folder / "refused-sparse-tiles.heic", heic_sparse_grid());
        written.push_back(folder / "refused-sparse-tiles.heic");
    } catch (const vips::VError& error) {
        throw std::runtime_error(std::string("cannot write the refused HEIC seeds: ") + error.what());
    }
    return written;
}

std::vector<fs::path> write_header_seeds(const fs::path& folder, const fs::path& photos)
{
    std::vector<fs::path> written;
    std::error_code error;
    // With an error code passed in, a missing folder gives no entries instead of an exception, and
    // the result stays empty.
    for (const auto& entry : fs::directory_iterator(photos / "heic", error)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> head;
        // Top-level boxes up to the end of meta; mdat stays out.
        for (;;) {
            std::uint8_t header[8];
            if (!in.read(reinterpret_cast<char*>(header), 8)) break;
            // The size is big-endian and counts the 8 header bytes: 00 00 01 2c is a box of 300
            // bytes with 292 still to read.
            const std::uint32_t size = std::uint32_t{header[0]} << 24 | header[1] << 16 | header[2] << 8 | header[3];
            if (size >= 8 && std::string(header + 4, header + 8) == "mdat") {  // some cameras write it first
                in.seekg(size - 8, std::ios::cur);
                continue;
            }
            // Sizes 0 and 1 mean "to the end of the file" and "64-bit size follows" in this
            // format; the walk stops at them. The upper limit of 1 MiB bounds what a size field
            // can make the next lines allocate.
            if (size < 8 || size > (1u << 20)) break;
            const std::size_t at = head.size();
            head.insert(head.end(), header, header + 8);
            head.resize(at + size);
            // A box cut short ends this photo without a seed, because a file is written only after
            // a complete meta.
            if (!in.read(reinterpret_cast<char*>(head.data() + at + 8), size - 8)) break;
            if (std::string(header + 4, header + 8) == "meta") {
                // The boxes are copied unchanged, so the offsets in iloc still refer to positions
                // in the original photo.
                const fs::path file = folder / ("header-" + entry.path().filename().string());
                std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(head.data()),
                                                            static_cast<std::streamsize>(head.size()));
                written.push_back(file);
                break;
            }
        }
    }
    return written;
}

}  // namespace fuzz_seeds
