// The program's own HEIC path on files put together here box by box: layouts libvips never
// writes (grids, idat, several extents, 32-bit sizes and ids, turns), each decoded as libheif
// decodes it; damaged or unusual ones, each left to libheif or failing cleanly; and invalid
// ones that would cost far more than they hold, refused outright.
#include "imaging/heif/heic_layout.h"
#include "imaging/heif/heif_boxes.h"
#include "imaging/heif/hevc_record.h"
#include "imaging/input/decode.h"
#include "imaging/input/photo_gate.h"
#include "imaging/web_image.h"

#include "fixtures.h"
#include "hdr_fixtures.h"
#include "heic_compare.h"
#include "heif_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace hb = heif_builder;
using vips::VImage;

// Coded once: encoding is what takes time here. A 2x2 grid of 64-pixel tiles, a single item
// and one whose size is not a multiple of the coding blocks (its stream crops it).
struct Fixture {
    hb::File grid;
    hb::File single;
    hb::File cropped;
    std::string error;
};

const Fixture& fixture()
{
    static const Fixture made = []() -> Fixture {
        try {
            Fixture f;
            const VImage image = fixtures::detailed_image(128, 128);
            f.grid = hb::grid_file(image, 64, 101, 77);
            f.single = hb::single_item(image.extract_area(0, 0, 96, 64));
            f.cropped = hb::single_item(image.extract_area(0, 0, 100, 70));
            return f;
        } catch (const std::exception& e) {
            vips_error_clear();
            Fixture failed;
            failed.error = e.what();
            return failed;
        }
    }();
    return made;
}

class OwnHeic : public testing::Test {
protected:
    void SetUp() override
    {
        if (!fixture().error.empty()) GTEST_SKIP() << "libvips cannot write HEIC on this machine: " << fixture().error;
    }
    // The conversion's failure, empty when it wrote its copy; either way it says nothing on stderr.
    std::string quiet_failure(const fs::path& file)
    {
        testing::internal::CaptureStderr();
        std::string failure;
        try {
            resize_for_web(file, dir / "out.jpg", 50);
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        return failure;
    }
    // The conversion writes its copy or fails with its own words, and says nothing on stderr.
    void expect_a_quiet_outcome(const fs::path& file)
    {
        const std::string failure = quiet_failure(file);
        if (!failure.empty()) {
            EXPECT_EQ(failure.rfind("Failed to resize: ", 0), 0u) << failure;
        }
        fs::remove(dir / "out.jpg");
    }
    fs::path write(const hb::Bytes& bytes, const std::string& name = "photo.heic")
    {
        const fs::path file = dir / name;
        fixtures::write_bytes(file, bytes);
        return file;
    }
    fixtures::ScratchDir dir;
};

hb::Item& item(hb::File& file, std::uint32_t id)
{
    for (hb::Item& i : file.items)
        if (i.id == id) return i;
    throw std::logic_error("no such item in the fixture");
}

struct Accepted {
    std::string what;
    std::function<hb::File()> make;
    int width, height;  // as libheif shows it
};

TEST_F(OwnHeic, DecodesLayoutsAsLibheifDoes)
{
    const std::vector<Accepted> cases = {
        {"single item", [] { return fixture().single; }, 96, 64},
        // Coded as 104x72, cropped by the stream's conformance window: its ispe is the cropped size.
        {"single item of 100x70", [] { return fixture().cropped; }, 100, 70},
        {"2x2 grid cropped to an odd size", [] { return fixture().grid; }, 101, 77},
        {"grid with 32-bit output sizes",
         [] {
             hb::File f = fixture().grid;
             item(f, 1).data = hb::grid(2, 2, 101, 77, true);
             return f;
         },
         101, 77},
        {"grid descriptor and tiles in idat, tiles in three extents",
         [] {
             hb::File f = fixture().grid;
             for (hb::Item& i : f.items) {
                 i.in_idat = true;
                 i.extents = i.id == 1 ? 1 : 3;
             }
             return f;
         },
         101, 77},
        {"32-bit item ids (iloc version 2), tiles in four extents",
         [] {
             hb::File f = fixture().grid;
             f.iloc_version = 2;
             for (hb::Item& i : f.items) i.extents = i.id == 1 ? 1 : 4;
             return f;
         },
         101, 77},
        {"iloc version 0", [] {
             hb::File f = fixture().grid;
             f.iloc_version = 0;
             return f;
         },
         101, 77},
        {"nclx on the tiles: BT.709, limited range",
         [] {
             hb::File f = fixture().grid;
             for (hb::Item& i : f.items)
                 if (i.id != 1) i.properties.push_back(hb::nclx(1, false));
             return f;
         },
         101, 77},
        // Without a colour box the stream's own range decides, as in some phones' photos.
        {"tiles whose streams say limited range, no colour box",
         [] {
             hb::File f = fixture().grid;
             for (hb::Item& i : f.items)
                 if (i.id != 1) i.properties[0] = hb::hvcc(hb::limited_range(i.properties[0].payload));
             return f;
         },
         101, 77},
        {"nclx on the grid alone, which libheif ignores",
         [] {
             hb::File f = fixture().grid;
             item(f, 1).properties.push_back(hb::nclx(1, false));
             return f;
         },
         101, 77},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = write(hb::build(c.make()));
        const fixtures::Difference d = fixtures::own_against_libheif(file);
        ASSERT_TRUE(d.decoded);
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        EXPECT_LE(d.largest, 2);
        EXPECT_LT(d.mean, 0.5);
    }
}

// The file's own turn and crop, alone and combined, in either order: the same picture as
// libheif's.
TEST_F(OwnHeic, TurnsAndCropsAsLibheifDoes)
{
    struct Turn {
        std::vector<hb::Property> properties;
        int width, height;
    };
    const std::vector<Turn> cases = {
        {{hb::irot(0)}, 101, 77},
        {{hb::irot(90)}, 77, 101},
        {{hb::irot(180)}, 101, 77},
        {{hb::irot(270)}, 77, 101},
        {{hb::imir(0)}, 101, 77},
        {{hb::imir(1)}, 101, 77},
        {{hb::irot(90), hb::imir(0)}, 77, 101},
        {{hb::imir(0), hb::irot(90)}, 77, 101},
        {{hb::irot(270), hb::imir(1)}, 77, 101},
        {{hb::imir(1), hb::irot(180)}, 101, 77},
        // Clean apertures: centred, off centre by whole and half pixels, with odd sizes, before
        // and after a turn (which then crops the turned picture).
        {{hb::clap(81, 1, 61, 1, 0, 1, 0, 1)}, 81, 61},
        {{hb::clap(80, 1, 60, 1, -7, 1, 5, 1)}, 80, 60},
        {{hb::clap(51, 1, 37, 1, 9, 2, -11, 2)}, 51, 37},
        {{hb::clap(161, 2, 121, 2, 3, 4, 1, 3)}, 81, 61},
        {{hb::clap(60, 1, 40, 1, 10, 1, -8, 1), hb::irot(90)}, 40, 60},
        {{hb::irot(90), hb::clap(60, 1, 40, 1, 5, 1, -8, 1)}, 60, 40},
        {{hb::imir(1), hb::clap(50, 1, 30, 1, -20, 1, 7, 1), hb::irot(270)}, 30, 50},
    };
    for (const Turn& c : cases) {
        std::string what;
        for (const hb::Property& p : c.properties) what += p.type + std::to_string(p.payload.back()) + " ";
        SCOPED_TRACE(what);
        hb::File f = fixture().grid;
        for (const hb::Property& p : c.properties) item(f, 1).properties.push_back(p);
        const fixtures::Difference d = fixtures::own_against_libheif(write(hb::build(f)));
        ASSERT_TRUE(d.decoded);
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        EXPECT_LE(d.largest, 2);
        EXPECT_LT(d.mean, 0.5);
    }
}

struct Refused {
    std::string what;
    std::function<hb::Bytes()> make;
};

// Each of these goes to libheif, which converts it or says what is wrong: never a crash, never
// a word on the console.
TEST_F(OwnHeic, LeavesDamagedAndUnusualFilesToLibheif)
{
    const auto edited = [](const std::function<void(hb::File&)>& edit) {
        return [edit] {
            hb::File f = fixture().grid;
            edit(f);
            return hb::build(f);
        };
    };
    const std::vector<Refused> cases = {
        {"file cut inside a tile's data",
         [] {
             hb::Bytes b = hb::build(fixture().grid);
             b.resize(b.size() - 200);
             return b;
         }},
        {"extent past the end of the file", edited([](hb::File& f) { item(f, 5).offset_shift = 1u << 20; })},
        {"extent past the end of idat",
         edited([](hb::File& f) {
             for (hb::Item& i : f.items) i.in_idat = true;
             item(f, 4).offset_shift = 1u << 16;
         })},
        {"one tile more than the grid has", edited([](hb::File& f) { item(f, 1).dimg.push_back(2); })},
        // A picture of its own, so that no tile is used twice: only the count is wrong.
        {"one distinct tile more than the grid has",
         edited([](hb::File& f) {
             hb::Item extra = item(f, 5);
             extra.id = 6;
             f.items.push_back(extra);
             item(f, 1).dimg.push_back(6);
         })},
        {"one tile fewer than the grid has", edited([](hb::File& f) { item(f, 1).dimg.pop_back(); })},
        {"tile without hvcC", edited([](hb::File& f) { item(f, 3).properties.erase(item(f, 3).properties.begin()); })},
        {"output size that leaves a column of tiles out", edited([](hb::File& f) { item(f, 1).data = hb::grid(2, 2, 60, 77); })},
        {"grid descriptor of another version",
         edited([](hb::File& f) { item(f, 1).data[0] = 1; })},
        {"unknown essential property on the grid",
         edited([](hb::File& f) { item(f, 1).properties.push_back({"xmpl", {1, 2, 3}, true}); })},
        {"overlay instead of a grid", edited([](hb::File& f) { item(f, 1).type = "iovl"; })},
        {"tile that is not HEVC", edited([](hb::File& f) { item(f, 2).type = "av01"; })},
        {"primary item that does not exist", edited([](hb::File& f) { f.primary = 99; })},
        {"luma of 10 bits, chroma of 8",
         edited([](hb::File& f) {
             for (hb::Item& i : f.items)
                 if (i.id != 1) i.properties[0].payload[17] |= 2;  // bitDepthLumaMinus8
         })},
        {"stream of 9 bits",
         edited([](hb::File& f) {
             for (hb::Item& i : f.items)
                 if (i.id != 1) i.properties[0].payload[17] |= 1, i.properties[0].payload[18] |= 1;
         })},
        {"tiles of different colour boxes", edited([](hb::File& f) { item(f, 2).properties.push_back(hb::nclx(1, false)); })},
        {"clean aperture with zero denominators",
         edited([](hb::File& f) { item(f, 1).properties.push_back({"clap", hb::Bytes(32, 0), true}); })},
        {"clean aperture outside the picture", edited([](hb::File& f) { item(f, 1).properties.push_back(hb::clap(40, 1, 30, 1, 500, 1, 0, 1)); })},
        // libheif cuts it at the edge, to another size than its header says.
        {"clean aperture across the edge", edited([](hb::File& f) { item(f, 1).properties.push_back(hb::clap(60, 1, 40, 1, 30, 1, 0, 1)); })},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = write(c.make());
        std::optional<imaging::HeicLayout> layout;
        try {
            layout = imaging::own_heic_layout(imaging::open_photo(file));
        } catch (const std::exception&) {
            vips_error_clear();  // libheif refuses the file outright: no path at all
        }
        EXPECT_FALSE(layout.has_value());

        expect_a_quiet_outcome(file);
    }
}

testing::AssertionResult contains(const std::string& text, const std::string& part)
{
    if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "\"" << text << "\" does not say \"" << part << "\"";
}

// A tile whose data the decoder refuses or that holds no picture, or whose picture is another
// than its boxes say: refused as damaged, with what is wrong. libheif is not asked, as it would
// conceal the damage (its decoder draws what it can, and leaves the rest grey or black).
TEST_F(OwnHeic, RefusesAStreamThatDecodesAsDamaged)
{
    // A 64x128 picture with its own parameter sets, coded in one tile's data: decoded after
    // the record's sets, the set in the data decides its size.
    static const hb::Coded taller = hb::encode(fixtures::detailed_image(64, 128));
    const auto units_of = [](const hb::Bytes& record, int type) { return hb::record_units(record, type); };
    const std::vector<std::tuple<std::string, std::function<void(hb::File&)>, std::string>> cases = {
        {"tile data whose NAL units are overwritten",
         [](hb::File& f) {
             hb::Item& tile = item(f, 3);
             for (std::size_t i = 4; i < tile.data.size(); ++i) tile.data[i] = static_cast<std::uint8_t>(i * 37);
         },
         "the file is damaged: a tile's"},
        {"tile data cut short in a NAL unit",
         [](hb::File& f) {
             hb::Item& tile = item(f, 4);
             tile.data.resize(tile.data.size() / 2);
         },
         "the file is damaged: a tile's coded data cannot be decoded"},
        {"tile data without a slice",
         [&](hb::File& f) {
             item(f, 2).data = hb::item_data(units_of(item(f, 2).properties[0].payload, 32));
         },
         "the file is damaged: a tile's data holds no picture"},
        {"tile data whose own parameter sets code another size",
         [&](hb::File& f) {
             hb::Bytes data = hb::item_data({units_of(taller.hvcc, 32).at(0), units_of(taller.hvcc, 33).at(0),
                                             units_of(taller.hvcc, 34).at(0)});
             data.insert(data.end(), taller.data.begin(), taller.data.end());
             item(f, 5).data = data;
         },
         "the file is damaged: its picture decodes to 64x128 pixels, but its 'ispe' box says 64x64"},
    };
    for (const auto& [what, edit, reason] : cases) {
        SCOPED_TRACE(what);
        hb::File f = fixture().grid;
        edit(f);
        const fs::path file = write(hb::build(f));
        ASSERT_TRUE(imaging::own_heic_layout(imaging::open_photo(file)).has_value());
        const std::string failure = quiet_failure(file);
        EXPECT_EQ(failure.rfind("Failed to resize: ", 0), 0u) << failure;
        EXPECT_TRUE(contains(failure, reason));
        EXPECT_FALSE(fs::exists(dir / "out.jpg"));
    }
}

// A picture coded in two slices, the second lost (its NAL unit made one that decoders skip):
// libavcodec decodes the first and leaves the rest as its buffer held it, without an error.
// Refused, at 8 bits as at 10, where the sound picture converts; and the buffer's old content
// (the picture converted just before) never reaches a copy.
TEST_F(OwnHeic, RefusesAPictureMissingASlice)
{
    if (!fixtures::have_hevc_encoder()) GTEST_SKIP() << "libheif has no HEVC encoder here";
    for (const fixtures::HdrCoding& sound_coding :
         {fixtures::HdrCoding{8, "420", 1, true, 1, 13}, fixtures::HdrCoding{10, "420", 9, false, 9, 16}}) {
        SCOPED_TRACE(sound_coding.bits);
        fixtures::HdrCoding coding = sound_coding;
        coding.lossless = false;
        coding.slices = 2;
        const fs::path sound = fixtures::make_hdr_picture(dir / "sound.heic", coding, 256, 192);
        ASSERT_TRUE(resize_for_web(sound, dir / "out.jpg", 50));
        fs::remove(dir / "out.jpg");

        hb::Bytes bytes = fixtures::read_bytes(sound);
        VipsSource* source = vips_source_new_from_memory(bytes.data(), bytes.size());
        const std::optional<imaging::heif::HeifFile> heif = imaging::heif::read_heif_file(source);
        g_object_unref(source);
        ASSERT_TRUE(heif.has_value());
        const imaging::heif::Item* picture_item = heif->meta.item(heif->meta.primary);
        ASSERT_TRUE(picture_item && picture_item->extents.size() == 1);
        std::size_t at = picture_item->extents[0].offset, last_slice = 0;
        int slices = 0;
        for (const std::size_t end = at + picture_item->extents[0].length; at + 4 < end;) {
            const std::size_t length = std::size_t{bytes[at]} << 24 | std::size_t{bytes[at + 1]} << 16 |
                                       std::size_t{bytes[at + 2]} << 8 | bytes[at + 3];
            if ((bytes[at + 4] >> 1 & 0x3f) < 32) ++slices, last_slice = at + 4;  // a slice segment
            at += 4 + length;
        }
        ASSERT_EQ(slices, 2);
        bytes[last_slice] = static_cast<std::uint8_t>((bytes[last_slice] & 0x81) | 48 << 1);  // unspecified type
        std::string failure;
        try {
            resize_for_web(write(bytes, "damaged.heic"), dir / "out.jpg", 50);
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, "Failed to resize: the file is damaged: a tile's coded data end before its picture does");
        EXPECT_FALSE(fs::exists(dir / "out.jpg"));
    }
}

// What heic_layout makes of a file: a layout of this program's own, none (libheif's), or a refusal.
struct Verdict {
    bool own = false;
    std::string refused;  // why, when refused
};

Verdict verdict_of(const hb::Bytes& bytes)
{
    VipsSource* source = vips_source_new_from_memory(bytes.data(), bytes.size());
    Verdict v;
    try {
        v.own = imaging::heic_layout(source).has_value();
    } catch (const imaging::InvalidHeic& e) {
        v.refused = e.what();
    }
    g_object_unref(source);
    return v;
}

std::size_t property_count(const hb::File& f)
{
    std::size_t n = 0;
    for (const hb::Item& i : f.items) n += i.properties.size();
    return n;
}

struct Boundary {
    std::string what;
    std::function<void(hb::File&)> edit;
    bool own;  // whether this program decodes it, rather than libheif
};

// Each check at its edge: the last byte that may be read, the last property there is, the
// data in this file, a tile without turns of its own.
TEST_F(OwnHeic, TakesLayoutsUpToTheirLimitsAndNoFurther)
{
    const auto in_idat = [](hb::File& f) {
        for (hb::Item& i : f.items) i.in_idat = true;
    };
    const std::vector<Boundary> cases = {
        {"last tile ending at the end of the file", [](hb::File&) {}, true},
        {"last tile one byte past the end of the file", [](hb::File& f) { item(f, 5).offset_shift = 1; }, false},
        {"last tile ending at the end of idat", in_idat, true},
        {"last tile one byte past the end of idat",
         [&](hb::File& f) {
             in_idat(f);
             item(f, 5).offset_shift = 1;
         },
         false},
        {"tile data in another file (data_reference_index 1)", [](hb::File& f) { item(f, 3).data_reference_index = 1; },
         false},
        {"association with the last property there is",
         [](hb::File& f) { item(f, 5).extra_property_index = static_cast<std::uint32_t>(property_count(f)); }, true},
        {"association one past the last property",
         [](hb::File& f) { item(f, 5).extra_property_index = static_cast<std::uint32_t>(property_count(f) + 1); },
         false},
        {"tile with an irot of its own", [](hb::File& f) { item(f, 3).properties.push_back(hb::irot(90)); }, false},
        {"tile with an imir of its own", [](hb::File& f) { item(f, 3).properties.push_back(hb::imir(0)); }, false},
        {"tile with a clap of its own",
         [](hb::File& f) { item(f, 3).properties.push_back(hb::clap(32, 1, 32, 1, 0, 1, 0, 1)); }, false},
        // A sound grid behind an identity item is libheif's to show, not refused.
        {"grid behind an identity item",
         [](hb::File& f) {
             item(f, 1).hidden = true;
             hb::Item iden;
             iden.id = 10;
             iden.type = "iden";
             iden.properties = {hb::ispe(101, 77)};
             iden.dimg = {1};
             f.items.push_back(iden);
             f.primary = 10;
         },
         false},
        // A box a row short of its stream shows part of it, as some cameras write tiles: libheif's.
        {"tile whose ispe is a row short of its stream", [](hb::File& f) { item(f, 4).properties[1] = hb::ispe(64, 63); },
         false},
    };
    for (const Boundary& c : cases) {
        SCOPED_TRACE(c.what);
        hb::File f = fixture().grid;
        c.edit(f);
        const Verdict v = verdict_of(hb::build(f));
        EXPECT_EQ(v.own, c.own);
        EXPECT_EQ(v.refused, "");
    }
}

struct Invalid {
    std::string what;
    std::function<hb::File()> make;
    std::string reason;  // what the refusal says
};

// Layouts that make a file cost far more than it holds: refused from the boxes with a reason
// of this program's own, before anything is decoded and without asking libheif.
TEST_F(OwnHeic, RefusesInvalidLayoutsOutright)
{
    const auto grid = [](const std::function<void(hb::File&)>& edit) {
        return [edit] {
            hb::File f = fixture().grid;
            edit(f);
            return f;
        };
    };
    // The grid (of width x height) shown through derived images, the last of them primary: an
    // identity item, as editors write a turn they leave undone, or an overlay of the grid alone.
    const auto behind = [grid](const std::vector<std::string>& types, std::uint16_t width, std::uint16_t height,
                               const std::function<void(hb::File&)>& edit) {
        return [=] {
            hb::File f = grid(edit)();
            item(f, 1).hidden = true;
            std::uint32_t shown = 1;
            for (const std::string& type : types) {
                hb::Item derived;
                derived.id = static_cast<std::uint32_t>(f.items.size()) + 10;
                derived.type = type;
                derived.properties = {hb::ispe(width, height)};
                derived.dimg = {shown};
                derived.hidden = true;
                // An overlay's descriptor: version and flags, the fill colour (RGBA), its size,
                // the grid's place on it.
                if (type == "iovl")
                    derived.data = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, static_cast<std::uint8_t>(width >> 8),
                                    static_cast<std::uint8_t>(width), static_cast<std::uint8_t>(height >> 8),
                                    static_cast<std::uint8_t>(height), 0, 0, 0, 0};
                f.items.push_back(derived);
                shown = derived.id;
            }
            f.items.back().hidden = false;
            f.primary = shown;
            return f;
        };
    };
    const std::vector<Invalid> cases = {
        {"grid using a tile twice", grid([](hb::File& f) { item(f, 1).dimg = {2, 3, 2, 5}; }),
         "the HEIC grid uses item 2 as 2 of its tiles"},
        {"grid of one tile used four times", grid([](hb::File& f) { item(f, 1).dimg = {3, 3, 3, 3}; }),
         "the HEIC grid uses item 3 as 4 of its tiles"},
        {"tiles sharing their coded data", grid([](hb::File& f) { item(f, 4).data_of = 3; }),
         "the HEIC grid's tiles share coded data"},
        {"canvas a pixel wider than its tiles", grid([](hb::File& f) { item(f, 1).data = hb::grid(2, 2, 129, 77); }),
         "canvas is 129x77 pixels, more than its 2x2 tiles of 64x64 cover"},
        {"canvas a pixel taller than its tiles", grid([](hb::File& f) { item(f, 1).data = hb::grid(2, 2, 101, 129); }),
         "canvas is 101x129 pixels, more than its 2x2 tiles of 64x64 cover"},
        {"canvas of 8000x6000 on four small tiles",
         grid([](hb::File& f) { item(f, 1).data = hb::grid(2, 2, 8000, 6000, true); }),
         "canvas is 8000x6000 pixels"},
        {"tile whose ispe is a column beyond its stream",
         grid([](hb::File& f) { item(f, 2).properties[1] = hb::ispe(65, 64); }),
         "the file is damaged: its 'ispe' box says 65x64 pixels, but its picture is coded at 64x64"},
        {"tiles whose ispe is eight times their stream's",
         grid([](hb::File& f) {
             for (hb::Item& i : f.items)
                 if (i.id != 1) i.properties[1] = hb::ispe(512, 512);
             item(f, 1).data = hb::grid(2, 2, 1000, 1000);
         }),
         "the file is damaged: its 'ispe' box says 512x512 pixels, but its picture is coded at 64x64"},
        {"single item whose ispe is not its stream's",
         [] {
             hb::File f = fixture().single;
             item(f, 1).properties[1] = hb::ispe(96, 65);
             return f;
         },
         "the file is damaged: its 'ispe' box says 96x65 pixels, but its picture is coded at 96x64"},
        // libheif would refuse it as "bad image dimensions on decode".
        {"single item whose ispe is a row and a column short of its stream",
         [] {
             hb::File f = fixture().single;
             item(f, 1).properties[1] = hb::ispe(95, 63);
             return f;
         },
         "the file is damaged: its 'ispe' box says 95x63 pixels, but its picture is coded at 96x64"},
        // The record's own fields against its sequence parameter set: libavcodec decodes what
        // the set says, libheif sets up for what the fields say.
        {"record saying 12-bit 4:4:4 of an 8-bit 4:2:0 stream",
         grid([](hb::File& f) {
             for (hb::Item& i : f.items) {
                 if (i.id == 1) continue;
                 hb::Bytes& record = i.properties[0].payload;
                 record[16] |= 3;  // chroma_format_idc
                 record[17] |= 4;  // bitDepthLumaMinus8
                 record[18] |= 4;  // bitDepthChromaMinus8
             }
         }),
         "the file is damaged: its 'hvcC' box says 12-bit 4:4:4, but its stream is coded at 8-bit 4:2:0"},
        {"single item whose record says 4:2:2 of a 4:2:0 stream",
         [] {
             hb::File f = fixture().single;
             hb::Bytes& record = item(f, 1).properties[0].payload;
             record[16] = static_cast<std::uint8_t>(record[16] & ~3u) | 2;
             return f;
         },
         "its 'hvcC' box says 8-bit 4:2:2, but its stream is coded at 8-bit 4:2:0"},
        {"two irot on the grid",
         grid([](hb::File& f) {
             item(f, 1).properties.push_back(hb::irot(90));
             item(f, 1).properties.push_back(hb::irot(90));
         }),
         "the HEIC image has more than one irot property"},
        {"two imir on the grid",
         grid([](hb::File& f) {
             item(f, 1).properties.push_back(hb::imir(0));
             item(f, 1).properties.push_back(hb::irot(90));
             item(f, 1).properties.push_back(hb::imir(1));
         }),
         "the HEIC image has more than one imir property"},
        {"two clean apertures on the grid",
         grid([](hb::File& f) {
             item(f, 1).properties.push_back(hb::clap(81, 1, 61, 1, 0, 1, 0, 1));
             item(f, 1).properties.push_back(hb::clap(61, 1, 41, 1, 0, 1, 0, 1));
         }),
         "the HEIC image has more than one clap property"},
        {"grid of one tile used 48 times, behind an identity item",
         behind({"iden"}, 512, 384,
                [](hb::File& f) {
                    item(f, 1).data = hb::grid(6, 8, 512, 384);
                    item(f, 1).dimg.assign(48, 3);
                }),
         "the HEIC grid uses item 3 as 48 of its tiles"},
        {"canvas beyond its tiles, behind two identity items",
         behind({"iden", "iden"}, 4000, 3000, [](hb::File& f) { item(f, 1).data = hb::grid(2, 2, 4000, 3000); }),
         "canvas is 4000x3000 pixels, more than its 2x2 tiles of 64x64 cover"},
        {"tile whose ispe is a column beyond its stream, behind an overlay",
         behind({"iovl"}, 101, 77, [](hb::File& f) { item(f, 2).properties[1] = hb::ispe(65, 64); }),
         "the file is damaged: its 'ispe' box says 65x64 pixels, but its picture is coded at 64x64"},
        {"two irot on a tile",
         grid([](hb::File& f) {
             item(f, 3).properties.push_back(hb::irot(180));
             item(f, 3).properties.push_back(hb::irot(180));
         }),
         "the HEIC tile has more than one irot property"},
    };
    for (const Invalid& c : cases) {
        SCOPED_TRACE(c.what);
        const hb::Bytes bytes = hb::build(c.make());
        EXPECT_TRUE(contains(verdict_of(bytes).refused, c.reason));

        std::string failure;
        try {
            resize_for_web(write(bytes), dir / "out.jpg", 50);
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure.rfind("Failed to resize: ", 0), 0u) << failure;
        EXPECT_TRUE(contains(failure, c.reason));
        EXPECT_FALSE(fs::exists(dir / "out.jpg"));
    }
}

// A property box too short for what its type holds is damage, named by the box reader
// whichever decoder the file would take (libheif alone says "No 'meta' box" of some): on the
// single item, on a grid's tile, or on an item that is no picture.
TEST_F(OwnHeic, RefusesPropertyBoxesCutShortAsDamage)
{
    struct CutShort {
        std::string what;
        hb::Property box;
        std::string type;
    };
    const hb::Bytes icc_header = [] {
        hb::Bytes b{'p', 'r', 'o', 'f', 0, 0, 2, 0};  // a profile of 512 bytes, said to be
        b.resize(4 + 300);
        return b;
    }();
    const std::vector<CutShort> cases = {
        {"a 2-byte pixi", {"pixi", {0, 0}}, "pixi"},
        {"a pixi of three channels with depths for two", {"pixi", {0, 0, 0, 0, 3, 8, 8}}, "pixi"},
        {"an nclx colr of five bytes", {"colr", {'n', 'c', 'l', 'x', 0, 1, 0, 13, 0}}, "colr"},
        {"a colr without its type", {"colr", {'n', 'c'}}, "colr"},
        {"an ICC profile shorter than it says", {"colr", icc_header}, "colr"},
        {"a clli of two bytes", {"clli", {0x03, 0xe8}}, "clli"},
        {"an mdcv without its luminances", {"mdcv", hb::Bytes(16, 0x10)}, "mdcv"},
        {"an irot without its angle", {"irot", {}, true}, "irot"},
        {"a clap of four fractions' halves", {"clap", hb::Bytes(16, 0)}, "clap"},
    };
    for (const CutShort& c : cases)
        for (const char* where : {"single item", "tile", "metadata item"}) {
            SCOPED_TRACE(c.what + std::string(" on the ") + where);
            hb::File f = std::string(where) == "tile" ? fixture().grid : fixture().single;
            hb::Item& carrier = item(f, std::string(where) == "tile" ? 2 : 1);
            carrier.properties.push_back(c.box);
            if (std::string(where) == "metadata item") {
                carrier.properties.pop_back();
                hb::Item other;
                other.id = 9;
                other.type = "Exif";
                other.hidden = true;
                other.properties = {c.box};
                other.data = {0, 0, 0, 0};
                f.items.push_back(other);
            }
            std::string failure;
            try {
                resize_for_web(write(hb::build(f)), dir / "out.jpg", 50);
            } catch (const std::runtime_error& e) {
                failure = e.what();
            }
            EXPECT_EQ(failure, "Failed to resize: the file is damaged: its '" + c.type + "' box is cut short");
            EXPECT_FALSE(fs::exists(dir / "out.jpg"));
        }
    // Whole boxes of the same kinds are no damage.
    hb::File whole = fixture().single;
    for (hb::Property p : {hb::Property{"pixi", {0, 0, 0, 0, 3, 8, 8, 8}}, hb::nclx(1, true),
                           hb::Property{"clli", {0x03, 0xe8, 0x00, 0xc8}}})
        item(whole, 1).properties.push_back(p);
    EXPECT_TRUE(resize_for_web(write(hb::build(whole)), dir / "out.jpg", 50));
}

// Twenty megapixels of flat grey coded in a few hundred bytes a tile: the density rule counts
// the distinct bytes the tiles are coded in, not the file's size, which a box of padding
// makes as large as the gate (which counts the file) asks for.
TEST_F(OwnHeic, CountsTheDistinctBytesTilesAreCodedIn)
{
    static const hb::Coded flat = hb::encode(fixtures::flat_image(1000, 1000, {120, 130, 140}), 10);
    constexpr int ROWS = 4, COLUMNS = 5, TILES = ROWS * COLUMNS;
    constexpr std::uint64_t PIXELS = std::uint64_t{1000} * 1000 * TILES;
    static_assert(PIXELS > static_cast<std::uint64_t>(imaging::DENSITY_CHECK_PIXELS));
    // The fewest coded bytes the rule lets through: exactly its number of pixels a byte.
    constexpr std::uint64_t LEAST = PIXELS / imaging::MAX_PIXELS_PER_FILE_BYTE;
    static_assert(LEAST * imaging::MAX_PIXELS_PER_FILE_BYTE == PIXELS);
    ASSERT_LT(flat.data.size() * TILES, LEAST) << "the flat tile codes in more bytes than expected";

    const auto grid_coded_in = [&](std::uint64_t bytes) {
        hb::File f;
        f.primary = 1;
        hb::Item grid;
        grid.id = 1;
        grid.type = "grid";
        grid.properties = {hb::ispe(1000 * COLUMNS, 1000 * ROWS)};
        grid.data = hb::grid(ROWS, COLUMNS, 1000 * COLUMNS, 1000 * ROWS);
        f.items.push_back(grid);
        for (std::uint32_t id = 2; id < 2 + TILES; ++id) {
            hb::Item t;
            t.id = id;
            t.type = "hvc1";
            t.hidden = true;
            t.properties = {hb::hvcc(flat.hvcc), hb::ispe(1000, 1000)};
            t.data = flat.data;
            f.items.push_back(t);
            f.items.front().dimg.push_back(id);
        }
        // The bytes beyond the pictures' own go to the first tile, after its stream.
        item(f, 2).data.resize(item(f, 2).data.size() + bytes - flat.data.size() * TILES);
        f.padding = LEAST;  // the file alone would pass the gate's count
        return hb::build(f);
    };
    EXPECT_TRUE(verdict_of(grid_coded_in(LEAST)).own);

    const hb::Bytes sparse = grid_coded_in(LEAST - 1);
    const std::string reason = "20 tiles hold " + std::to_string(PIXELS) + " pixels in " + std::to_string(LEAST - 1) +
                               " distinct bytes of coded data";
    EXPECT_TRUE(contains(verdict_of(sparse).refused, reason));
    std::string failure;
    try {
        resize_for_web(write(sparse), dir / "out.jpg", 50);
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    EXPECT_TRUE(contains(failure, reason));
}

// ---------------------------------------------------------------------------------------------
// The picture size of an HEVC configuration record, from sequence parameter sets written here
// field by field: sub-layers, every chroma format's conformance window, emulation prevention.

class BitWriter {
public:
    void bits(std::uint64_t value, int n)
    {
        for (int i = n - 1; i >= 0; --i) {
            if (used_ == 8) {
                bytes_.push_back(0);
                used_ = 0;
            }
            bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | ((value >> i & 1) << (7 - used_)));
            ++used_;
        }
    }
    void ue(std::uint32_t value)
    {
        const std::uint64_t code = std::uint64_t{value} + 1;
        int length = 0;
        while (code >> (length + 1)) ++length;
        bits(0, length);
        bits(code, length + 1);
    }
    // The payload as a NAL unit carries it: stop bit, then the emulation-prevention bytes.
    hb::Bytes escaped()
    {
        bits(1, 1);
        return hb::with_emulation_prevention(bytes_);
    }

private:
    hb::Bytes bytes_;
    int used_ = 8;
};

struct Sps {
    int sub_layers = 0;                              // sps_max_sub_layers_minus1
    std::vector<std::pair<bool, bool>> sub_profiles;  // profile and level present, per sub-layer
    std::uint32_t chroma = 1;
    bool separate_planes = false;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint32_t> window;  // left, right, top, bottom; none when empty
    // The fields after the window, up to the VUI's matrix, when `signal` is set.
    bool scaling_lists = false;       // every list coded explicitly, with its DC coefficient
    bool predicted_sets = false;      // a second reference picture set predicted from the first
    bool long_term = false;
    bool aspect_ratio = false;        // given as a sample aspect ratio of its own (255)
    bool vui = true;
    bool signal_type = true;
    std::optional<std::pair<bool, int>> signal = std::nullopt;  // full range, matrix (-1: no colour description)
};

hb::Bytes sps_nal(const Sps& s)
{
    BitWriter w;
    w.bits(0, 4);  // video parameter set 0
    w.bits(static_cast<std::uint64_t>(s.sub_layers), 3);
    w.bits(1, 1);
    // General profile: Main, compatible with Main, no constraint flags (zero bytes enough for
    // emulation prevention), level 4.
    w.bits(0x01, 8);
    w.bits(0x40000000, 32);
    w.bits(0, 48);
    w.bits(120, 8);
    for (const auto& [profile, level] : s.sub_profiles) {
        w.bits(profile, 1);
        w.bits(level, 1);
    }
    if (s.sub_layers > 0) w.bits(0, 2 * (8 - s.sub_layers));
    for (const auto& [profile, level] : s.sub_profiles) {
        // Ones where a misplaced reader would take them for small exp-Golomb codes.
        if (profile) w.bits((std::uint64_t{1} << 44) - 1, 44), w.bits((std::uint64_t{1} << 44) - 1, 44);
        if (level) w.bits(0xff, 8);
    }
    w.ue(0);  // sequence parameter set 0
    w.ue(s.chroma);
    if (s.chroma == 3) w.bits(s.separate_planes, 1);
    w.ue(s.width);
    w.ue(s.height);
    w.bits(!s.window.empty(), 1);
    for (std::uint32_t offset : s.window) w.ue(offset);
    w.ue(0);  // bit depths
    w.ue(0);
    if (s.signal) {
        w.ue(4);  // log2_max_pic_order_cnt_lsb_minus4
        w.bits(0, 1);  // one ordering for all sub-layers
        w.ue(1), w.ue(0), w.ue(0);
        for (int i = 0; i < 6; ++i) w.ue(1);  // block sizes and depths
        w.bits(s.scaling_lists, 1);
        if (s.scaling_lists) {
            w.bits(1, 1);
            for (int size = 0; size < 4; ++size)
                for (int matrix = 0; matrix < 6; matrix += size == 3 ? 3 : 1) {
                    w.bits(1, 1);  // coded, not predicted
                    const int coefficients = std::min(64, 1 << (4 + (size << 1)));
                    for (int i = size > 1 ? -1 : 0; i < coefficients; ++i) w.ue(static_cast<std::uint32_t>(i + 1) % 3);
                }
        }
        w.bits(0, 1), w.bits(1, 1);  // amp, SAO
        w.bits(1, 1);                // PCM
        w.bits(0x77, 8), w.ue(0), w.ue(1), w.bits(0, 1);
        w.ue(s.predicted_sets ? 2 : 1);
        w.ue(2), w.ue(1);  // two pictures before, one after
        for (int k = 0; k < 3; ++k) w.ue(static_cast<std::uint32_t>(k)), w.bits(1, 1);
        if (s.predicted_sets) {
            w.bits(1, 1), w.bits(0, 1), w.ue(0);  // predicted, delta sign and size
            for (int j = 0; j <= 3; ++j) {
                w.bits(j % 2, 1);               // used
                if (j % 2 == 0) w.bits(j == 0, 1);  // else kept or not
            }
        }
        w.bits(s.long_term, 1);
        if (s.long_term) {
            w.ue(2);
            for (int k = 0; k < 2; ++k) w.bits(0x55, 8), w.bits(1, 1);  // lsb of log2_max_poc bits
        }
        w.bits(1, 1), w.bits(1, 1);  // temporal MVP, strong intra smoothing
        w.bits(s.vui, 1);
        if (s.vui) {
            w.bits(s.aspect_ratio, 1);
            if (s.aspect_ratio) w.bits(255, 8), w.bits(4, 16), w.bits(3, 16);
            w.bits(1, 1), w.bits(0, 1);  // overscan: not appropriate
            w.bits(s.signal_type, 1);
            if (s.signal_type) {
                w.bits(5, 3);
                w.bits(s.signal->first, 1);
                w.bits(s.signal->second >= 0, 1);
                if (s.signal->second >= 0) w.bits(9, 8), w.bits(16, 8), w.bits(static_cast<std::uint64_t>(s.signal->second), 8);
            }
            w.bits(0, 8);  // the VUI's later fields, which the reader never reaches
        }
    }
    hb::Bytes nal = {0x42, 0x01};  // NAL unit type 33, layer 0, temporal id 1
    const hb::Bytes payload = w.escaped();
    nal.insert(nal.end(), payload.begin(), payload.end());
    return nal;
}

// A configuration record holding these NAL units, each in an array of its own type (that of a
// sequence parameter set for one cut to nothing).
hb::Bytes record_of(const std::vector<hb::Bytes>& nals)
{
    hb::Bytes r(22, 0);
    r[0] = 1;
    r[21] = 0x0f;  // 4-byte NAL unit lengths
    r.push_back(static_cast<std::uint8_t>(nals.size()));
    for (const hb::Bytes& nal : nals) {
        r.push_back(static_cast<std::uint8_t>(0x80 | (nal.empty() ? 33 : nal[0] >> 1 & 0x3f)));
        r.insert(r.end(), {0, 1, static_cast<std::uint8_t>(nal.size() >> 8), static_cast<std::uint8_t>(nal.size())});
        r.insert(r.end(), nal.begin(), nal.end());
    }
    return r;
}

struct CodedCase {
    std::string what;
    std::vector<Sps> sets;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
};

TEST(HevcPictureSize, ReadsSubLayersAndConformanceWindows)
{
    const std::vector<CodedCase> cases = {
        {"4:2:0, no window", {{0, {}, 1, false, 640, 480, {}}}, {{640, 480}}},
        {"4:2:0 window: two luma samples each way", {{0, {}, 1, false, 104, 72, {0, 2, 0, 1}}}, {{100, 70}}},
        {"4:2:0 window on every side", {{0, {}, 1, false, 4096, 3072, {16, 16, 8, 8}}}, {{4032, 3040}}},
        {"4:2:2 window: two across, one down", {{0, {}, 2, false, 104, 72, {1, 1, 0, 3}}}, {{100, 69}}},
        {"grey window: one each way", {{0, {}, 0, false, 104, 72, {0, 4, 0, 2}}}, {{100, 70}}},
        {"4:4:4 window: one each way", {{0, {}, 3, false, 104, 72, {3, 1, 2, 0}}}, {{100, 70}}},
        {"4:4:4 as separate planes", {{0, {}, 3, true, 104, 72, {3, 1, 2, 0}}}, {{100, 70}}},
        {"one sub-layer with profile and level", {{1, {{true, true}}, 1, false, 512, 512, {}}}, {{512, 512}}},
        {"three sub-layers, profiles and levels mixed",
         {{3, {{true, false}, {false, true}, {true, true}}, 1, false, 4032, 3024, {}}}, {{4032, 3024}}},
        {"seven sub-layers, levels only",
         {{6, {{false, true}, {false, true}, {false, true}, {false, true}, {false, true}, {false, true}}, 1, false,
           1920, 1088, {0, 0, 0, 4}}},
         {{1920, 1080}}},
        {"seven sub-layers, all with profiles",
         {{6, std::vector<std::pair<bool, bool>>(6, {true, true}), 1, false, 8192, 6144, {}}}, {{8192, 6144}}},
        {"two sets that agree", {{0, {}, 1, false, 512, 512, {}}, {0, {}, 1, false, 512, 512, {}}}, {{512, 512}}},
        {"two sets that disagree", {{0, {}, 1, false, 512, 512, {}}, {0, {}, 1, false, 512, 256, {}}}, std::nullopt},
        {"window as wide as the picture", {{0, {}, 1, false, 64, 64, {16, 16, 0, 0}}}, std::nullopt},
        {"no sub-layer count beyond seven", {{7, std::vector<std::pair<bool, bool>>(7, {false, false}), 1, false, 64, 64, {}}},
         std::nullopt},
    };
    for (const CodedCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<hb::Bytes> nals;
        for (const Sps& s : c.sets) nals.push_back(sps_nal(s));
        const hb::Bytes record = record_of(nals);
        const std::optional<imaging::CodedSize> size = imaging::hvcc_picture_size(record.data(), record.size());
        ASSERT_EQ(size.has_value(), c.size.has_value());
        if (size) {
            EXPECT_EQ(size->width, c.size->first);
            EXPECT_EQ(size->height, c.size->second);
        }
    }
}

// Cut anywhere, a record gives its true size or none, never one read past its end.
TEST(HevcPictureSize, ReadsRecordsCutShortOnlyWithinThem)
{
    const hb::Bytes nal = sps_nal({3, {{true, true}, {true, false}, {false, true}}, 1, false, 4032, 3024, {0, 0, 0, 4}});
    const std::uint8_t emulation_prevention[] = {0, 0, 3};
    ASSERT_NE(std::search(nal.begin(), nal.end(), std::begin(emulation_prevention), std::end(emulation_prevention)),
              nal.end())
        << "the set has no emulation-prevention byte to take out";
    const hb::Bytes whole = record_of({nal});
    const std::optional<imaging::CodedSize> size = imaging::hvcc_picture_size(whole.data(), whole.size());
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width, 4032u);
    EXPECT_EQ(size->height, 3016u);
    // The set cut, with its length put right; then the record itself cut.
    for (std::size_t cut = 0; cut < nal.size(); ++cut) {
        // Exactly the record, last in its block, so that a read past its end is one past the block.
        const std::vector<std::uint8_t> record = record_of({hb::Bytes(nal.begin(), nal.begin() + static_cast<std::ptrdiff_t>(cut))});
        const std::optional<imaging::CodedSize> got = imaging::hvcc_picture_size(record.data(), record.size());
        if (got) {
            EXPECT_EQ(got->width, 4032u) << "set cut to " << cut << " bytes";
            EXPECT_EQ(got->height, 3016u) << "set cut to " << cut << " bytes";
        }
    }
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        const std::vector<std::uint8_t> record(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(imaging::hvcc_picture_size(record.data(), record.size()).has_value()) << "record cut to " << cut;
    }
    const hb::Bytes no_set = record_of({{0x40, 0x01, 0x0c, 0x01}});  // a video parameter set only
    EXPECT_FALSE(imaging::hvcc_picture_size(no_set.data(), no_set.size()).has_value());
}

// The matrix and range a set's VUI gives, past every field that comes before it: scaling
// lists, PCM, reference picture sets predicted from others, long-term pictures, a sample
// aspect ratio of its own. Limited range where the VUI or its signal type is missing, as the
// decoder takes it; nothing for a set cut short before its VUI.
TEST(HevcStreamSignal, ReadsTheVuiPastEveryFieldBeforeIt)
{
    struct Case {
        std::string what;
        Sps sps;
        std::optional<imaging::StreamSignal> want;
    };
    const auto with = [](const std::function<void(Sps&)>& edit) {
        Sps s;
        s.width = 4032;
        s.height = 3024;
        s.signal = {{true, 1}};
        edit(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"plain set, full range, BT.709", with([](Sps&) {}), imaging::StreamSignal{1, true}},
        {"limited range, G, B, R", with([](Sps& s) { s.signal = {{false, 0}}; }), imaging::StreamSignal{0, false}},
        {"no colour description", with([](Sps& s) { s.signal = {{true, -1}}; }), imaging::StreamSignal{2, true}},
        {"scaling lists", with([](Sps& s) { s.scaling_lists = true; }), imaging::StreamSignal{1, true}},
        {"predicted reference sets", with([](Sps& s) { s.predicted_sets = true; }), imaging::StreamSignal{1, true}},
        {"long-term pictures and sub-layers",
         with([](Sps& s) {
             s.long_term = true;
             s.sub_layers = 2;
             s.sub_profiles = {{true, true}, {false, true}};
         }),
         imaging::StreamSignal{1, true}},
        {"a sample aspect ratio", with([](Sps& s) { s.aspect_ratio = true; }), imaging::StreamSignal{1, true}},
        {"everything at once, 4:4:4 limited BT.2020",
         with([](Sps& s) {
             s.chroma = 3;
             s.scaling_lists = s.predicted_sets = s.long_term = s.aspect_ratio = true;
             s.signal = {{false, 9}};
         }),
         imaging::StreamSignal{9, false}},
        {"no signal type", with([](Sps& s) { s.signal_type = false; }), imaging::StreamSignal{2, false}},
        {"no VUI", with([](Sps& s) { s.vui = false; }), imaging::StreamSignal{2, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const hb::Bytes nal = sps_nal(c.sps);
        const hb::Bytes record = record_of({nal});
        const std::optional<imaging::StreamSignal> got = imaging::hvcc_stream_signal(record.data(), record.size());
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->matrix, c.want->matrix);
        EXPECT_EQ(got->full_range, c.want->full_range);
        // Cut short anywhere before the VUI's last field read, the set says nothing.
        for (std::size_t cut = 2; cut + 3 < nal.size(); cut += 3) {
            const hb::Bytes short_record = record_of({hb::Bytes(nal.begin(), nal.begin() + static_cast<std::ptrdiff_t>(cut))});
            EXPECT_FALSE(imaging::hvcc_stream_signal(short_record.data(), short_record.size()).has_value()) << cut;
        }
    }
}

}  // namespace
