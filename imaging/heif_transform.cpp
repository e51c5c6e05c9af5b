/*
 * Answers whether the primary item is associated with an irot or imir property. One pass over the
 * meta box gathers the primary's id (pitm), the property types (ipco) and the associations (ipma);
 * the associations are read only afterwards, so the boxes may come in either order. A structure
 * that cannot be read travels up as an empty optional, and heif_primary_has_transform alone turns
 * that into true.
 */
#include "imaging/heif_transform.h"

#include "imaging/heif_boxes.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace imaging {
namespace {

using heif::Box;
using heif::next_box;
using heif::Reader;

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
                    // Every child is listed, whatever its type, since ipma refers to properties by
                    // position.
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
            // The top bit marks an essential property and is masked off: 0x83 is index 3, found at
            // properties[2]. Index 0 means no property.
            const std::uint64_t index = *value & ((*flags & 1) ? 0x7fff : 0x7f);
            if (index >= 1 && index <= properties.size()) {
                const std::string_view type = properties[index - 1];
                transform = transform || type == "irot" || type == "imir";
            }
        }
        // Tested after the whole entry is read, since the next item's entry starts right behind
        // it.
        if (*item == *primary) return transform;
    }
    return false;  // the primary has no properties at all
}

std::optional<bool> scan(VipsSource* source)
{
    const std::optional<std::vector<std::uint8_t>> meta = heif::read_meta_payload(source, nullptr);
    if (!meta) return std::nullopt;
    return primary_has_transform(Reader{meta->data(), meta->size()});
}

}  // namespace

bool heif_primary_has_transform(VipsSource* source)
{
    const std::optional<bool> answer = vips_source_rewind(source) == 0 ? scan(source) : std::nullopt;
    // Rewound after a failure too, for whoever reads the source next.
    vips_source_rewind(source);
    return answer.value_or(true);
}

}  // namespace imaging
