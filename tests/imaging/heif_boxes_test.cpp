// The HEIF rotation-box reader on a small HEIC made here and edited in place, and on box
// layouts built here that libvips does not write.
#include "imaging/heif/heif_boxes.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t get_be(const Bytes& b, std::size_t at, int width)
{
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | b.at(at + i);
    return v;
}

void put_be(Bytes& b, std::size_t at, std::uint32_t value, int width)
{
    for (int i = 0; i < width; ++i) b.at(at + i) = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// Gives the box at `box` another type, in place.
void retype(Bytes& b, std::size_t box, const char* type) { std::memcpy(&b.at(box + 4), type, 4); }

// ---------------------------------------------------------------------------------------------
// Finding boxes in the HEIC libvips writes (32-bit sizes only, which is all it uses).

struct Found {
    std::size_t at, end;  // the box's first byte and one past its last
};

std::vector<Found> children(const Bytes& b, std::size_t from, std::size_t to)
{
    std::vector<Found> out;
    while (from + 8 <= to) {
        const std::size_t size = get_be(b, from, 4);
        if (size < 8 || size > to - from) throw std::runtime_error("unexpected box layout in the fixture");
        out.push_back({from, from + size});
        from += size;
    }
    return out;
}

std::vector<Found> children(const Bytes& b, Found parent)
{
    const bool full_box = std::memcmp(&b.at(parent.at + 4), "meta", 4) == 0;  // version and flags first
    return children(b, parent.at + 8 + (full_box ? 4 : 0), parent.end);
}

// The box at `path` from the top of the file, as in {"meta", "iprp", "ipma"}.
Found box_at(const Bytes& b, std::initializer_list<const char*> path)
{
    std::vector<Found> level = children(b, 0, b.size());
    Found found{};
    for (const char* type : path) {
        if (found.end != 0) level = children(b, found);
        const auto it = std::find_if(level.begin(), level.end(),
                                     [&](Found f) { return std::memcmp(&b.at(f.at + 4), type, 4) == 0; });
        if (it == level.end()) throw std::runtime_error(std::string("no ") + type + " box in the fixture");
        found = *it;
    }
    return found;
}

// Which properties each item has, and where the fields a damaged file gets wrong sit.
struct Association {
    std::uint32_t item;
    std::size_t count_at;
    std::vector<unsigned> properties;  // 1-based indices into ipco
};

struct Layout {
    std::size_t pitm_item_at, ipma_entries_at;
    std::uint32_t primary;
    std::vector<Association> items;
    std::vector<Found> properties;

    const Association& of(std::uint32_t item) const
    {
        for (const Association& a : items)
            if (a.item == item) return a;
        throw std::runtime_error("item without properties in the fixture");
    }
};

Layout layout(const Bytes& b)
{
    Layout l{};
    const Found pitm = box_at(b, {"meta", "pitm"});
    if (b.at(pitm.at + 8) != 0) throw std::runtime_error("fixture pitm is not version 0");
    l.pitm_item_at = pitm.at + 12;
    l.primary = get_be(b, l.pitm_item_at, 2);
    l.properties = children(b, box_at(b, {"meta", "iprp", "ipco"}));

    const Found ipma = box_at(b, {"meta", "iprp", "ipma"});
    const unsigned version = b.at(ipma.at + 8);
    const bool wide = get_be(b, ipma.at + 9, 3) & 1;
    l.ipma_entries_at = ipma.at + 12;
    std::size_t at = l.ipma_entries_at + 4;
    for (std::uint32_t e = get_be(b, l.ipma_entries_at, 4); e > 0; --e) {
        Association a{get_be(b, at, version < 1 ? 2 : 4), 0, {}};
        at += version < 1 ? 2 : 4;
        a.count_at = at;
        for (unsigned n = b.at(at++); n > 0; --n, at += wide ? 2 : 1)
            a.properties.push_back(get_be(b, at, wide ? 2 : 1) & (wide ? 0x7fff : 0x7f));
        l.items.push_back(a);
    }
    return l;
}

// ---------------------------------------------------------------------------------------------

// Asks the reader with the source first moved off the start, as a loader's sniffing leaves
// it, and checks that the reader puts it back at the start whatever it found.
bool answer(const Bytes& bytes)
{
    static const std::uint8_t nothing[1] = {};
    VipsSource* source = vips_source_new_from_memory(bytes.empty() ? nothing : bytes.data(), bytes.size());
    std::uint8_t first[8] = {};
    vips_source_read(source, first, 4);
    const bool transform = imaging::heif::primary_has_transform(source);
    const gint64 got = vips_source_read(source, first, sizeof first);
    EXPECT_EQ(got, static_cast<gint64>(std::min(bytes.size(), sizeof first))) << "source not rewound";
    EXPECT_TRUE(std::equal(first, first + std::max<gint64>(got, 0), bytes.begin())) << "source not rewound";
    g_object_unref(source);
    return transform;
}

Bytes saved(vips::VImage image, const char* suffix)
{
    void* data = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix, &data, &size);
    Bytes bytes(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    g_free(data);
    return bytes;
}

struct Heic {
    Bytes bytes;
    std::string error;
};

// Made once: encoding HEVC is what takes time in these tests.
const Heic& heic()
{
    static const Heic made = []() -> Heic {
        try {
            return {saved(fixtures::make_image(32, 24, 3, [](int x, int y, int c) { return x * 7 + y * 3 + c * 50; }),
                          ".heic[compression=hevc,Q=30]"),
                    {}};
        } catch (const vips::VError& e) {
            return {{}, e.what()};
        }
    }();
    return made;
}

class HeifTransform : public testing::Test {
protected:
    void SetUp() override
    {
        if (heic().bytes.empty()) GTEST_SKIP() << "libvips cannot write HEIC on this machine: " << heic().error;
    }
};

TEST_F(HeifTransform, AnswersForThePrimaryItemOnly)
{
    const Bytes& plain = heic().bytes;
    const Layout l = layout(plain);
    ASSERT_EQ(std::string(plain.begin() + 4, plain.begin() + 8), "ftyp");
    EXPECT_FALSE(answer(plain));

    // The reader looks only at property types, so a same-sized box renamed in place stands
    // for a rotation or mirror that libvips would not write.
    const Association& primary = l.of(l.primary);
    ASSERT_FALSE(primary.properties.empty()) << "the fixture's primary item has no properties";
    for (const char* type : {"irot", "imir"}) {
        SCOPED_TRACE(type);
        Bytes turned = plain;
        retype(turned, l.properties.at(primary.properties.back() - 1).at, type);
        EXPECT_TRUE(answer(turned));
    }

    // A rotation of some other item (a tile, a thumbnail) is not the primary's.
    unsigned others_only = 0;
    for (const Association& a : l.items)
        for (unsigned p : a.properties)
            if (std::find(primary.properties.begin(), primary.properties.end(), p) == primary.properties.end())
                others_only = p;
    ASSERT_NE(others_only, 0u) << "the fixture has no property that only other items use";
    Bytes elsewhere = plain;
    retype(elsewhere, l.properties.at(others_only - 1).at, "irot");
    EXPECT_FALSE(answer(elsewhere));
}

struct Damage {
    std::string what;
    std::function<void(Bytes&)> edit;
    bool expected;
};

TEST_F(HeifTransform, DamagedStructureAnswersTrue)
{
    const Bytes& plain = heic().bytes;
    const Layout l = layout(plain);
    const Found meta = box_at(plain, {"meta"});
    const Found hdlr = children(plain, meta).front();
    const std::uint32_t absent = 0xfff0;  // no item has this id
    const Bytes jpeg = saved(fixtures::flat_image(16, 16, {10, 20, 30}), ".jpg");

    const std::vector<Damage> cases = {
        {"meta size past the end of the file",
         [&](Bytes& b) { put_be(b, meta.at, static_cast<std::uint32_t>(b.size()), 4); }, true},
        // A few bytes must not make the reader set aside gigabytes.
        {"meta size of 4 GiB", [&](Bytes& b) { put_be(b, meta.at, 0xffffffff, 4); }, true},
        {"file cut inside meta", [&](Bytes& b) { b.resize(meta.at + 100); }, true},
        {"meta size smaller than its header", [&](Bytes& b) { put_be(b, meta.at, 4, 4); }, true},
        {"meta without its version and flags", [&](Bytes& b) { put_be(b, meta.at, 8, 4); }, true},
        {"ftyp size smaller than its header", [](Bytes& b) { put_be(b, 0, 7, 4); }, true},
        // Skipping it by its size minus its header would step back 4 bytes, onto an 8-byte box,
        // and from there into the intact file.
        {"first box smaller than its header, before a good file",
         [](Bytes& b) { b.insert(b.begin(), {0, 0, 0, 4, 0, 0, 0, 8, 'f', 'r', 'e', 'e'}); }, true},
        {"box in meta smaller than its header", [&](Bytes& b) { put_be(b, hdlr.at, 4, 4); }, true},
        {"box in meta running past meta", [&](Bytes& b) { put_be(b, hdlr.at, 100000, 4); }, true},
        {"only ftyp", [](Bytes& b) { b.resize(get_be(b, 0, 4)); }, true},
        {"no pitm", [](Bytes& b) { retype(b, box_at(b, {"meta", "pitm"}).at, "free"); }, true},
        // Nothing is associated with the primary: no turn of its own, and the EXIF tag counts.
        {"no ipma", [](Bytes& b) { retype(b, box_at(b, {"meta", "iprp", "ipma"}).at, "free"); }, false},
        {"ipma too short for its entry count",
         [](Bytes& b) { put_be(b, box_at(b, {"meta", "iprp", "ipma"}).at, 12, 4); }, true},
        // More entries declared than ipma holds: the structure is refused as a whole.
        {"ipma entry count too large, primary read first",
         [&](Bytes& b) { put_be(b, l.ipma_entries_at, static_cast<std::uint32_t>(l.items.size() + 1), 4); },
         true},
        {"ipma entry count too large, primary never reached",
         [&](Bytes& b) {
             put_be(b, l.pitm_item_at, absent, 2);
             put_be(b, l.ipma_entries_at, static_cast<std::uint32_t>(l.items.size() + 1), 4);
         },
         true},
        {"primary without an ipma entry", [&](Bytes& b) { put_be(b, l.pitm_item_at, absent, 2); }, false},
        {"last entry's association count too large",
         [&](Bytes& b) {
             put_be(b, l.pitm_item_at, l.items.back().item, 2);
             b.at(l.items.back().count_at) = 0xff;
         },
         true},
        {"empty file", [](Bytes& b) { b.clear(); }, true},
        {"a JPEG", [&](Bytes& b) { b = jpeg; }, true},
        {"text", [](Bytes& b) { b.assign({'n', 'o', 't', ' ', 'a', ' ', 'p', 'h', 'o', 't', 'o', '\n'}); }, true},
        // A 64-bit size past what a seek can take, which once turned into a step back to the
        // start and a scan for ever.
        {"box size of 2^64 - 8",
         [](Bytes& b) {
             b.resize(get_be(b, 0, 4));
             b.insert(b.end(), {0, 0, 0, 1, 'f', 'r', 'e', 'e', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf8});
         },
         true},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = plain;
        c.edit(damaged);
        EXPECT_EQ(answer(damaged), c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Layouts built box by box: 32-bit item ids, two-byte property indices and 64-bit box sizes,
// which files with many items or properties may use and the small HEIC above does not.

Bytes box(const char* type, const Bytes& payload)
{
    Bytes b(8);
    put_be(b, 0, static_cast<std::uint32_t>(8 + payload.size()), 4);
    std::memcpy(&b[4], type, 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The same box with a 64-bit size field.
Bytes large_box(const char* type, const Bytes& payload)
{
    Bytes b(16);
    put_be(b, 0, 1, 4);
    std::memcpy(&b[4], type, 4);
    put_be(b, 12, static_cast<std::uint32_t>(16 + payload.size()), 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

Bytes be(std::uint32_t value, int width)
{
    Bytes b(static_cast<std::size_t>(width));
    put_be(b, 0, value, width);
    return b;
}

struct Built {
    std::string what;
    int version;  // of pitm and ipma: 0 for 16-bit item ids, 1 for 32-bit
    bool wide;    // ipma flag 1: 16-bit property indices
    std::uint32_t primary;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> associations;  // item, index with essential bit
    bool large_sizes;
    bool expected;
};

// ipco holds irot at index 1, 128 unrelated properties, then imir at index 130: an index read
// with the wrong width or mask lands on a different property.
Bytes built_file(const Built& c)
{
    Bytes ipco = box("irot", {0});
    for (int i = 0; i < 128; ++i) ipco = ipco + box("free", {});
    ipco = box("ipco", ipco + box("imir", {0}));

    const int id = c.version == 0 ? 2 : 4;
    Bytes ipma = be(static_cast<std::uint32_t>(c.version), 1) + be(c.wide ? 1 : 0, 3) +
                 be(static_cast<std::uint32_t>(c.associations.size()), 4);
    for (const auto& [item, index] : c.associations) ipma = ipma + be(item, id) + be(1, 1) + be(index, c.wide ? 2 : 1);

    const auto other = c.large_sizes ? large_box : box;
    const Bytes pitm = be(static_cast<std::uint32_t>(c.version), 1) + zeros(3) + be(c.primary, id);
    const Bytes meta = zeros(4) + box("hdlr", zeros(8) + Bytes{'p', 'i', 'c', 't'} + zeros(13)) +
                       other("free", {1, 2, 3}) + box("pitm", pitm) + box("iinf", zeros(6)) + box("iloc", zeros(8)) +
                       box("iprp", ipco + box("ipma", ipma));
    return box("ftyp", Bytes{'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1'}) + other("free", zeros(40)) +
           box("meta", meta) + box("mdat", zeros(20));
}

TEST(HeifTransformBoxes, ReadsWideIdsIndicesAndSizes)
{
    const std::vector<Built> cases = {
        {"essential bit on a 1-byte index", 0, false, 7, {{7, 0x81}}, false, true},
        {"plain 1-byte index", 0, false, 7, {{7, 0x02}}, false, false},
        {"2-byte index past 127", 0, true, 7, {{7, 0x8082}}, false, true},
        {"2-byte index, low 7 bits on irot", 0, true, 7, {{7, 0x0081}}, false, false},
        {"32-bit item ids, primary second", 1, false, 0x00010007, {{0x00000007, 0x02}, {0x00010007, 0x01}}, false, true},
        {"32-bit item ids, primary first", 1, false, 0x00010007, {{0x00010007, 0x02}, {0x00000007, 0x01}}, false, false},
        {"64-bit box sizes, no turn", 0, false, 7, {{7, 0x02}}, true, false},
        {"64-bit box sizes, turned", 0, false, 7, {{7, 0x01}}, true, true},
    };
    for (const Built& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(answer(built_file(c)), c.expected);
    }
}

}  // namespace
