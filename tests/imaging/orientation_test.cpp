// The EXIF Orientation reader on small TIFF blocks built here, good and damaged.
#include "imaging/input/orientation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::uint16_t ORIENTATION = 0x0112;
constexpr std::uint16_t BYTE = 1, SHORT = 3, LONG = 4;

struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
};

// A TIFF header and IFD0, with every field that a damaged block could get wrong open to change.
struct Tiff {
    bool little = true;
    std::uint16_t magic = 42;
    std::uint32_t ifd = 8;
    std::optional<std::uint16_t> declared_entries{};  // when the IFD lies about its length
    std::vector<Entry> entries{};
};

std::vector<std::uint8_t> tiff(const Tiff& t)
{
    std::vector<std::uint8_t> out;
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            const int shift = 8 * (t.little ? i : bytes - 1 - i);
            out.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    };
    out.push_back(t.little ? 'I' : 'M');
    out.push_back(t.little ? 'I' : 'M');
    put(t.magic, 2);
    put(t.ifd, 4);
    put(t.declared_entries.value_or(static_cast<std::uint16_t>(t.entries.size())), 2);
    for (const Entry& e : t.entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(e.count, 4);
        if (e.type == SHORT) {
            // A SHORT sits in the first two bytes of the value field. The other two are filled
            // rather than zero, so that reading four bytes for a SHORT gives a wrong value.
            put(e.value, 2);
            out.push_back(0xab);
            out.push_back(0xcd);
        } else {
            put(e.value, 4);
        }
    }
    put(0, 4);  // no next IFD
    return out;
}

std::vector<std::uint8_t> with_exif_prefix(std::vector<std::uint8_t> block)
{
    const std::uint8_t prefix[] = {'E', 'x', 'i', 'f', 0, 0};
    block.insert(block.begin(), std::begin(prefix), std::end(prefix));
    return block;
}

std::vector<std::uint8_t> cut(std::vector<std::uint8_t> block, std::size_t size)
{
    block.resize(size);
    return block;
}

// Reads from a heap block of exactly the given size, so that AddressSanitizer sees any read
// past its end (a vector may hold spare capacity there).
int orientation_of(const std::vector<std::uint8_t>& block)
{
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[block.size()]);
    std::copy(block.begin(), block.end(), exact.get());
    return imaging::exif_orientation(exact.get(), block.size());
}

const Entry width{0x0100, SHORT, 1, 4000}, height{0x0101, LONG, 1, 3000}, make{0x010f, 2, 6, 200};

struct Case {
    std::string what;
    std::vector<std::uint8_t> block;
    int expected;
};

TEST(ExifOrientation, ReadsIfd0OrAnswersOne)
{
    const Entry six{ORIENTATION, SHORT, 1, 6};
    std::vector<Case> cases;
    for (bool little : {true, false}) {
        const std::string order = little ? "II " : "MM ";
        const auto block = [little](Tiff t) {
            t.little = little;
            return tiff(t);
        };
        for (std::uint32_t v = 1; v <= 8; ++v) {
            const int want = static_cast<int>(v);
            cases.push_back({order + "SHORT " + std::to_string(v), block({.entries = {{ORIENTATION, SHORT, 1, v}}}), want});
            cases.push_back({order + "LONG " + std::to_string(v), block({.entries = {{ORIENTATION, LONG, 1, v}}}), want});
        }
        const auto last = static_cast<std::uint32_t>(block({.entries = {six}}).size() - 1);
        cases.insert(cases.end(), {
            {order + "out of range 0", block({.entries = {{ORIENTATION, SHORT, 1, 0}}}), 1},
            {order + "out of range 9", block({.entries = {{ORIENTATION, SHORT, 1, 9}}}), 1},
            {order + "LONG whose low half alone reads 6", block({.entries = {{ORIENTATION, LONG, 1, 0x10006}}}), 1},
            {order + "type BYTE", block({.entries = {{ORIENTATION, BYTE, 1, 6}}}), 1},
            {order + "count 0", block({.entries = {{ORIENTATION, SHORT, 0, 6}}}), 1},
            {order + "count 2", block({.entries = {{ORIENTATION, SHORT, 2, 6}}}), 1},
            {order + "with Exif prefix", with_exif_prefix(block({.entries = {six}})), 6},
            {order + "tag after others", block({.entries = {width, height, make, {ORIENTATION, SHORT, 1, 8}}}), 8},
            {order + "no Orientation tag", block({.entries = {width, height}}), 1},
            {order + "empty IFD", block({}), 1},
            {order + "magic 43", block({.magic = 43, .entries = {six}}), 1},
            {order + "IFD offset past the end", block({.ifd = 4000, .entries = {six}}), 1},
            {order + "IFD offset at the last byte", block({.ifd = last, .entries = {six}}), 1},
            {order + "IFD offset near 4 GiB", block({.ifd = 0xfffffffe, .entries = {six}}), 1},
            // The IFD claims more entries than the block holds: the tag is never reached...
            {order + "entries run past the end", block({.declared_entries = 40, .entries = {width, height}}), 1},
            // ...or is itself cut short...
            {order + "Orientation entry cut short", cut(block({.entries = {width, six}}), 8 + 2 + 12 + 10), 1},
            // ...or lies wholly inside the block, before the damage, and still counts.
            {order + "tag read before the entries run out", block({.declared_entries = 40, .entries = {six}}), 6},
        });
    }
    const std::vector<std::uint8_t> good = tiff({.entries = {six}});
    std::vector<std::uint8_t> mixed_order = good, short_prefix = with_exif_prefix(good);
    mixed_order[1] = 'M';
    short_prefix.erase(short_prefix.begin() + 4, short_prefix.begin() + 6);
    cases.insert(cases.end(), {
        {"byte order IM", mixed_order, 1},
        {"prefix without its two zero bytes", short_prefix, 1},
        {"Exif prefix alone", with_exif_prefix({}), 1},
        {"Exif prefix and a header cut short", cut(with_exif_prefix(good), 6 + 7), 1},
        {"header cut short", cut(good, 7), 1},
        {"empty block", {}, 1},
    });

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(orientation_of(c.block), c.expected);
    }
    EXPECT_EQ(imaging::exif_orientation(nullptr, 100), 1);
}

}  // namespace
