// The program's own HEIC path on files put together here box by box: layouts libvips never
// writes (grids, idat, several extents, 32-bit sizes and ids, turns), each decoded as libheif
// decodes it, and damaged or unusual ones, each left to libheif or failing cleanly.
#include "imaging/heic_layout.h"
#include "imaging/photo_gate.h"
#include "imaging/web_image.h"

#include "fixtures.h"
#include "heic_compare.h"
#include "heif_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace hb = heif_builder;
using vips::VImage;

// Detail in every direction, so that a wrong turn, crop or tile order shows.
VImage picture(int width, int height)
{
    return fixtures::make_image(width, height, 3, [](int x, int y, int c) {
        if (c == 0) return x * 2 % 256;
        if (c == 1) return y * 3 % 256;
        return ((x / 8 + y / 8) % 2) * 160 + 40;
    });
}

// Coded once: encoding is what takes time here. A 2x2 grid of 64-pixel tiles.
struct Fixture {
    hb::File grid;
    hb::File single;
    std::string error;
};

const Fixture& fixture()
{
    static const Fixture made = []() -> Fixture {
        try {
            Fixture f;
            const VImage image = picture(128, 128);
            f.grid = hb::grid_file(image, 64, 101, 77);
            const hb::Coded one = hb::encode(image.extract_area(0, 0, 96, 64));
            hb::Item item;
            item.id = 1;
            item.type = "hvc1";
            item.properties = {hb::hvcc(one.hvcc), hb::ispe(96, 64)};
            item.data = one.data;
            f.single.primary = 1;
            f.single.items = {item};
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
    // The conversion writes its copy or fails with its own words, and says nothing on stderr.
    void expect_a_quiet_outcome(const fs::path& file)
    {
        testing::internal::CaptureStderr();
        std::string failure;
        try {
            resize_for_web(file, dir / "out.jpg", 50);
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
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
        {"one tile fewer than the grid has", edited([](hb::File& f) { item(f, 1).dimg.pop_back(); })},
        {"tile without hvcC", edited([](hb::File& f) { item(f, 3).properties.erase(item(f, 3).properties.begin()); })},
        {"tile of another size", edited([](hb::File& f) { item(f, 4).properties[1] = hb::ispe(64, 32); })},
        {"output size larger than the tiles", edited([](hb::File& f) { item(f, 1).data = hb::grid(2, 2, 129, 77); })},
        {"output size that leaves a column of tiles out", edited([](hb::File& f) { item(f, 1).data = hb::grid(2, 2, 60, 77); })},
        {"grid descriptor of another version",
         edited([](hb::File& f) { item(f, 1).data[0] = 1; })},
        {"unknown essential property on the grid",
         edited([](hb::File& f) { item(f, 1).properties.push_back({"xmpl", {1, 2, 3}, true}); })},
        {"overlay instead of a grid", edited([](hb::File& f) { item(f, 1).type = "iovl"; })},
        {"tile that is not HEVC", edited([](hb::File& f) { item(f, 2).type = "av01"; })},
        {"primary item that does not exist", edited([](hb::File& f) { f.primary = 99; })},
        {"10-bit stream",
         edited([](hb::File& f) {
             for (hb::Item& i : f.items)
                 if (i.id != 1) i.properties[0].payload[17] |= 2;  // bitDepthLumaMinus8
         })},
        {"tiles of different colour boxes", edited([](hb::File& f) { item(f, 2).properties.push_back(hb::nclx(1, false)); })},
        {"clean aperture with zero denominators",
         edited([](hb::File& f) { item(f, 1).properties.push_back({"clap", hb::Bytes(32, 0), true}); })},
        {"clean aperture outside the picture", edited([](hb::File& f) { item(f, 1).properties.push_back(hb::clap(40, 1, 30, 1, 500, 1, 0, 1)); })},
        // libheif cuts it at the edge, to another size than its header says.
        {"clean aperture across the edge", edited([](hb::File& f) { item(f, 1).properties.push_back(hb::clap(60, 1, 40, 1, 30, 1, 0, 1)); })},
        {"two clean apertures",
         edited([](hb::File& f) {
             item(f, 1).properties.push_back(hb::clap(81, 1, 61, 1, 0, 1, 0, 1));
             item(f, 1).properties.push_back(hb::clap(61, 1, 41, 1, 0, 1, 0, 1));
         })},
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

// A tile whose data the decoder refuses: the photo goes to libheif as a whole, with the same
// outcome as if this path did not exist.
TEST_F(OwnHeic, StreamTheDecoderRefusesGoesToLibheif)
{
    hb::File f = fixture().grid;
    hb::Item& tile = item(f, 3);
    for (std::size_t i = 4; i < tile.data.size(); ++i) tile.data[i] = static_cast<std::uint8_t>(i * 37);
    const fs::path file = write(hb::build(f));
    ASSERT_TRUE(imaging::own_heic_layout(imaging::open_photo(file)).has_value());
    EXPECT_FALSE(fixtures::own_against_libheif(file).decoded);

    expect_a_quiet_outcome(file);
}

}  // namespace
