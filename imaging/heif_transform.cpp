#include "imaging/heif_transform.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace imaging {
namespace {

constexpr std::uint64_t MAX_META_BYTES = 16u << 20;

// A bounded big-endian reader over one box's payload; every read past the end fails.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool has(std::size_t n) const { return n <= size - at; }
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
std::optional<Box> next_box(Reader& r)
{
    const std::size_t begin = r.at;
    auto size32 = r.uint(4);
    if (!size32 || !r.has(4)) return std::nullopt;
    std::string_view type(reinterpret_cast<const char*>(r.data + r.at), 4);
    r.at += 4;
    std::uint64_t size = *size32;
    if (size == 1) {
        auto large = r.uint(8);
        if (!large) return std::nullopt;
        size = *large;
    } else if (size == 0) {
        size = r.size - begin;
    }
    const std::size_t header = r.at - begin;
    if (size < header || size - header > r.size - r.at) return std::nullopt;
    Box box{type, Reader{r.data + r.at, static_cast<std::size_t>(size - header)}};
    r.at += static_cast<std::size_t>(size - header);
    return box;
}

// Answers for the meta box's payload (after its version and flags).
std::optional<bool> primary_has_transform(Reader meta)
{
    std::optional<std::uint64_t> primary;
    std::vector<std::string_view> properties;  // ipco children, 1-based in ipma
    std::optional<Reader> ipma;
    while (auto box = next_box(meta)) {
        if (box->type == "pitm") {
            auto version = box->body.uint(1);
            if (!version || !box->body.uint(3)) return std::nullopt;
            primary = box->body.uint(*version == 0 ? 2 : 4);
        } else if (box->type == "iprp") {
            Reader iprp = box->body;
            while (auto child = next_box(iprp)) {
                if (child->type == "ipco") {
                    Reader ipco = child->body;
                    while (auto property = next_box(ipco)) properties.push_back(property->type);
                } else if (child->type == "ipma" && !ipma) {
                    ipma = child->body;
                }
            }
        }
    }
    if (!primary || !ipma) return std::nullopt;

    Reader& r = *ipma;
    auto version = r.uint(1), flags = r.uint(3), entries = r.uint(4);
    if (!version || !flags || !entries) return std::nullopt;
    for (std::uint64_t e = 0; e < *entries; ++e) {
        auto item = r.uint(*version < 1 ? 2 : 4);
        auto count = r.uint(1);
        if (!item || !count) return std::nullopt;
        bool transform = false;
        for (std::uint64_t a = 0; a < *count; ++a) {
            auto value = r.uint((*flags & 1) ? 2 : 1);
            if (!value) return std::nullopt;
            const std::uint64_t index = *value & ((*flags & 1) ? 0x7fff : 0x7f);
            if (index >= 1 && index <= properties.size()) {
                const std::string_view type = properties[index - 1];
                transform = transform || type == "irot" || type == "imir";
            }
        }
        if (*item == *primary) return transform;
    }
    return false;  // the primary has no properties at all
}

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

std::optional<bool> scan(VipsSource* source)
{
    for (;;) {
        std::uint8_t header[16];
        if (!read_exact(source, header, 8)) return std::nullopt;
        std::uint64_t size = std::uint64_t{header[0]} << 24 | header[1] << 16 | header[2] << 8 | header[3];
        std::size_t header_size = 8;
        if (size == 1) {
            if (!read_exact(source, header + 8, 8)) return std::nullopt;
            size = 0;
            for (int i = 8; i < 16; ++i) size = size << 8 | header[i];
            header_size = 16;
        }
        if (size != 0 && size < header_size) return std::nullopt;
        if (std::memcmp(header + 4, "meta", 4) == 0) {
            if (size == 0 || size - header_size > MAX_META_BYTES || size - header_size < 4) return std::nullopt;
            std::vector<std::uint8_t> body(static_cast<std::size_t>(size - header_size));
            if (!read_exact(source, body.data(), body.size())) return std::nullopt;
            return primary_has_transform(Reader{body.data() + 4, body.size() - 4});
        }
        if (size == 0) return std::nullopt;  // a box running to the end, and no meta before it
        // A skip beyond what a seek can take would wrap round into a step backwards.
        if (size - header_size > static_cast<std::uint64_t>(G_MAXINT64)) return std::nullopt;
        if (vips_source_seek(source, static_cast<gint64>(size - header_size), SEEK_CUR) < 0) return std::nullopt;
    }
}

}  // namespace

bool heif_primary_has_transform(VipsSource* source)
{
    const std::optional<bool> answer = vips_source_rewind(source) == 0 ? scan(source) : std::nullopt;
    vips_source_rewind(source);
    return answer.value_or(true);
}

}  // namespace imaging
