/*
 * Builds HEIF files from a description of items and properties, including layouts an ordinary
 * encoder would not write. Coded pictures come from encode, which lets libvips write a file and
 * cuts the configuration record and the data out of it; small makers supply the property payloads.
 * build then serialises the description, running meta_box once to measure it and once with the
 * real offsets. Separate helpers change parameter sets bit by bit: they remove the
 * emulation-prevention bytes, find the field with BitCursor, rewrite it and escape the result
 * again.
 */
#include "heif_builder.h"

#include "imaging/heif/heif_boxes.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

namespace heif_builder {
namespace {

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes the low `width` bytes, most significant first: 300 in two bytes is 01 2c. Higher bits are
// dropped without notice, so the width has to suit the value.
void put(Bytes& b, std::uint64_t value, int width)
{
    for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put(Bytes& b, const std::string& fourcc) { b.insert(b.end(), fourcc.begin(), fourcc.end()); }

void put(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

Bytes box(const std::string& type, const Bytes& payload)
{
    Bytes b;
    // The size counts its own 8 header bytes: a payload of 12 bytes gives a box of 20.
    put(b, 8 + payload.size(), 4);
    put(b, type);
    put(b, payload);
    return b;
}

Bytes full_box(const std::string& type, int version, std::uint32_t flags, const Bytes& payload)
{
    // One version byte and three flag bytes come before the payload, so a full box is 12 bytes
    // longer than what it carries.
    Bytes body;
    put(body, static_cast<std::uint64_t>(version), 1);
    put(body, flags, 3);
    put(body, payload);
    return box(type, body);
}

// The data of an item cut into `n` pieces.
std::vector<Bytes> pieces(const Bytes& data, int n)
{
    std::vector<Bytes> out;
    // Rounding up can give fewer pieces than asked for: 10 bytes in 4 make 3, 3, 3 and 1, but 5
    // bytes in 4 make 2, 2 and 1. `n` must be at least 1; empty data gives no pieces.
    const std::size_t step = (data.size() + static_cast<std::size_t>(n) - 1) / static_cast<std::size_t>(n);
    for (std::size_t at = 0; at < data.size(); at += step)
        out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                         data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + step)));
    return out;
}

// The meta box, with the file's item data at `mdat_offset` (the first byte of mdat's payload).
Bytes meta_box(const File& file, std::uint64_t mdat_offset, Bytes& mdat)
{
    // iloc version 2 stands for 32-bit item ids in the whole meta box. The versions of infe, pitm,
    // iref and ipma have to change along with id_size, or a reader would take the ids at the wrong
    // width.
    const bool wide_ids = file.iloc_version == 2;
    const int id_size = wide_ids ? 4 : 2;
    Bytes hdlr;
    put(hdlr, 0, 4);
    put(hdlr, "pict");
    hdlr.insert(hdlr.end(), 12, 0);
    put(hdlr, 0, 1);

    Bytes pitm;
    put(pitm, file.primary, id_size);

    // The item count stays 16 bits wide even with wide ids, because iinf itself is written as
    // version 0. Flag 1 of an infe marks the item as hidden.
    Bytes iinf;
    put(iinf, file.items.size(), 2);
    for (const Item& item : file.items) {
        Bytes infe;
        put(infe, item.id, id_size);
        put(infe, 0, 2);
        put(infe, item.type);
        put(infe, 0, 1);
        put(iinf, full_box("infe", wide_ids ? 3 : 2, item.hidden ? 1 : 0, infe));
    }

    Bytes idat;
    // build passes the same buffer twice. Bytes left from the first run would shift the offsets of
    // the second and be stored again.
    mdat.clear();
    std::map<std::uint32_t, Bytes> extents_of;  // each item's extent list as iloc gives it
    Bytes iloc;
    put(iloc, 0x44, 1);  // 32-bit offsets and lengths
    put(iloc, 0x00, 1);  // no base offset, no extent index
    put(iloc, file.items.size(), wide_ids ? 4 : 2);
    for (const Item& item : file.items) {
        if (item.in_idat && file.iloc_version == 0) throw std::invalid_argument("iloc version 0 has no idat");
        put(iloc, item.id, id_size);
        // This field says where offsets count from: 0 for the file, 1 for idat. Version 0 of iloc
        // lacks it, hence the exception above.
        if (file.iloc_version >= 1) put(iloc, item.in_idat ? 1 : 0, 2);
        put(iloc, item.data_reference_index, 2);
        Bytes& extents = extents_of[item.id];
        if (item.data_of != 0) {
            // An extent list exists once its item has had its turn, so the sharing item must come
            // later. It still writes its own in_idat flag, which has to match that of the item it
            // names.
            const auto shared = extents_of.find(item.data_of);
            if (shared == extents_of.end()) throw std::invalid_argument("data_of names no earlier item");
            extents = shared->second;
        } else {
            const std::vector<Bytes> parts = item.data.empty() ? std::vector<Bytes>{} : pieces(item.data, item.extents);
            put(extents, parts.size(), 2);
            // Stored last piece first, so that only reading the extents in their listed order
            // puts the data back together.
            Bytes& store = item.in_idat ? idat : mdat;
            std::vector<std::uint64_t> at(parts.size());
            for (std::size_t k = parts.size(); k-- > 0;) {
                // Offsets into mdat count from the start of the file, those into idat from its
                // payload. With mdat_offset 500, an empty mdat and 10 bytes in two extents, the
                // second piece lands at 500 and the first at 505. offset_shift alters the written
                // offset but not where the data lies.
                at[k] = store.size() + (item.in_idat ? 0 : mdat_offset) + item.offset_shift;
                put(store, parts[k]);
            }
            for (std::size_t k = 0; k < parts.size(); ++k) {
                put(extents, at[k], 4);
                put(extents, parts[k].size(), 4);
            }
        }
        put(iloc, extents);
    }

    Bytes iref;
    for (const Item& item : file.items) {
        if (item.dimg.empty()) continue;
        Bytes refs;
        put(refs, item.id, id_size);
        put(refs, item.dimg.size(), 2);
        // The order of the references carries meaning: for a grid they fill the canvas row by row.
        for (std::uint32_t to : item.dimg) put(refs, to, id_size);
        put(iref, box("dimg", refs));
    }

    Bytes ipco, ipma;
    std::size_t index = 0, total = 0;
    for (const Item& item : file.items) total += item.properties.size();
    // A one-byte association keeps its top bit for "essential", which leaves 7 bits, or 127
    // properties. The total is counted beforehand because one width holds for the whole ipma box.
    const bool wide_index = total > 127;
    put(ipma, file.items.size(), 4);
    for (const Item& item : file.items) {
        put(ipma, item.id, id_size);
        put(ipma, item.properties.size() + (item.extra_property_index ? 1 : 0), 1);
        for (const Property& p : item.properties) {
            put(ipco, box(p.type, p.payload));
            // Indices start at 1, so the increment comes before the use. Equal properties are not
            // merged; each gets its own box in ipco. The third property, if essential, is written
            // as 83, or as 80 03 when indices are wide.
            ++index;
            put(ipma, index | (p.essential ? (wide_index ? 0x8000 : 0x80) : 0), wide_index ? 2 : 1);
        }
        // Written as given and with no box added to ipco, so it can name another item's property
        // or one that does not exist.
        if (item.extra_property_index) put(ipma, item.extra_property_index, wide_index ? 2 : 1);
    }

    Bytes meta;
    put(meta, full_box("hdlr", 0, 0, hdlr));
    put(meta, full_box("pitm", wide_ids ? 1 : 0, 0, pitm));
    put(meta, full_box("iinf", 0, 0, iinf));
    put(meta, full_box("iloc", file.iloc_version, 0, iloc));
    if (!iref.empty()) put(meta, full_box("iref", wide_ids ? 1 : 0, 0, iref));
    // Flag 1 of ipma announces the two-byte associations and must agree with the width used above.
    put(meta, box("iprp", box("ipco", ipco) + full_box("ipma", wide_ids ? 1 : 0, wide_index ? 1 : 0, ipma)));
    if (!idat.empty()) put(meta, box("idat", idat));
    return full_box("meta", 0, 0, meta);
}

// The payload of a NAL unit without its emulation-prevention bytes, and back.
Bytes unescaped(const std::uint8_t* nal, std::size_t size)
{
    Bytes out;
    int zeros = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // A 3 after two zeros is dropped and the count starts over: 00 00 03 01 becomes 00 00 01.
        // The unit's two header bytes stay in the output.
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        out.push_back(nal[i]);
    }
    return out;
}

Bytes escaped(const Bytes& rbsp)
{
    Bytes out;
    int zeros = 0;
    for (std::uint8_t b : rbsp) {
        // Any byte up to 3 after two zeros would look like a start code or an escape, so a 3 goes
        // in first: 00 00 01 becomes 00 00 03 01.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Reads a parameter set from the most significant bit on. It refers to the bytes without owning
// them, so they must outlive it; callers take `at` to learn where a field begins.
struct BitCursor {
    const Bytes& bytes;
    std::size_t at = 0;  // in bits

    std::uint32_t u(int n)
    {
        // Takes up to 32 bits. Zero bits give 0, which ue needs for its shortest code.
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++at) {
            if (at / 8 >= bytes.size()) throw std::runtime_error("sequence parameter set cut short");
            v = v << 1 | (bytes[at / 8] >> (7 - at % 8) & 1u);
        }
        return v;
    }
    std::uint32_t ue()
    {
        // An exp-Golomb code is k zeros, a one and k more bits: 00101 has two zeros and the bits
        // 01, so 3 + 1 = 4. The limit of 31 zeros keeps the result within 32 bits.
        int zeros = 0;
        while (u(1) == 0)
            if (++zeros > 31) throw std::runtime_error("exp-Golomb code too long");
        return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + u(zeros));
    }
    void skip(std::size_t n) { for (std::size_t i = 0; i < n; ++i) u(1); }
};

// The bit position of video_full_range_flag in a sequence parameter set (its header included).
std::size_t full_range_flag_at(const Bytes& rbsp)
{
    // Starts behind the two-byte NAL header. The reads below follow the H.265 syntax field by
    // field, and one miscounted bit would move the returned position, so even unused values have
    // to be read.
    BitCursor b{rbsp, 16};
    b.u(4);
    const std::uint32_t sub_layers = b.u(3);
    b.u(1);
    // The general profile takes 88 bits and the general level 8.
    b.skip(96);
    std::vector<std::pair<bool, bool>> present;
    for (std::uint32_t i = 0; i < sub_layers; ++i) present.emplace_back(b.u(1), b.u(1));
    // The flags are padded to eight pairs: with two sub-layers, twelve bits follow.
    if (sub_layers > 0) b.skip(2 * (8 - sub_layers));
    for (const auto& [profile, level] : present) b.skip((profile ? 88 : 0) + (level ? 8 : 0));
    b.ue();
    // Chroma format 3 (4:4:4) brings one more flag, for separately coded colour planes.
    if (b.ue() == 3) b.u(1);
    b.ue();
    b.ue();
    if (b.u(1))
        for (int i = 0; i < 4; ++i) b.ue();
    b.ue();
    b.ue();
    // Stored less 4; this width is needed again for the long-term pictures further down.
    const std::uint32_t poc_bits = b.ue() + 4;
    // When the flag is set there is a triple for each layer, otherwise just one: with sub_layers
    // 2, three triples or one.
    for (std::uint32_t i = b.u(1) ? 0 : sub_layers; i <= sub_layers; ++i) b.ue(), b.ue(), b.ue();
    for (int i = 0; i < 6; ++i) b.ue();
    // Default scaling lists, enabled without lists in the set, are accepted, since nothing follows
    // them here.
    if (b.u(1) && b.u(1)) throw std::runtime_error("a set with scaling lists");
    b.u(1);
    b.u(1);
    if (b.u(1)) {  // PCM
        b.u(8);
        b.ue();
        b.ue();
        b.u(1);
    }
    const std::uint32_t reference_sets = b.ue();
    for (std::uint32_t i = 0; i < reference_sets; ++i) {
        // The first set cannot be predicted and has no such flag. Walking a predicted one would
        // take the contents of earlier sets, which are not kept.
        if (i != 0 && b.u(1)) throw std::runtime_error("a set with predicted reference picture sets");
        const std::uint32_t pictures = b.ue() + b.ue();
        for (std::uint32_t k = 0; k < pictures; ++k) b.ue(), b.u(1);
    }
    if (b.u(1)) {  // long-term reference pictures
        const std::uint32_t n = b.ue();
        for (std::uint32_t k = 0; k < n; ++k) b.u(static_cast<int>(poc_bits)), b.u(1);
    }
    b.u(1);
    b.u(1);
    if (!b.u(1)) throw std::runtime_error("a set without VUI");
    // Value 255 means that the ratio is spelled out in two 16-bit numbers.
    if (b.u(1) && b.u(8) == 255) b.u(32);  // aspect ratio
    if (b.u(1)) b.u(1);                     // overscan
    if (!b.u(1)) throw std::runtime_error("a set without a video signal type");
    b.u(3);  // video format
    return b.at;
}

}  // namespace

Bytes with_emulation_prevention(const Bytes& rbsp) { return escaped(rbsp); }

// A matrix of -1 leaves the colour description as it is.
Bytes limited_range(const Bytes& record) { return stream_signal(record, false, -1); }

Bytes stream_signal(const Bytes& record, bool full_range, int matrix)
{
    // An hvcC record begins with 23 fixed bytes, the last of which counts the arrays of parameter
    // sets.
    if (record.size() < 23) throw std::invalid_argument("not a configuration record");
    Bytes out(record.begin(), record.begin() + 23);
    std::size_t at = 23;
    bool changed = false;
    // Steps over `n` bytes and returns where they began. Since `at` stays within the record, the
    // subtraction cannot wrap.
    const auto take = [&](std::size_t n) {
        if (n > record.size() - at) throw std::invalid_argument("configuration record cut short");
        const std::size_t from = at;
        at += n;
        return from;
    };
    for (int a = 0; a < record[22]; ++a) {
        const std::size_t header = take(3);
        out.insert(out.end(), record.begin() + static_cast<std::ptrdiff_t>(header),
                   record.begin() + static_cast<std::ptrdiff_t>(header + 3));
        const int type = record[header] & 0x3f, count = record[header + 1] << 8 | record[header + 2];
        for (int n = 0; n < count; ++n) {
            const std::size_t length_at = take(2);
            const std::size_t length = static_cast<std::size_t>(record[length_at] << 8 | record[length_at + 1]);
            const std::size_t nal = take(length);
            Bytes unit(record.begin() + static_cast<std::ptrdiff_t>(nal),
                       record.begin() + static_cast<std::ptrdiff_t>(nal + length));
            if (type == 33) {
                // Escape bytes would shift the bit positions, so they come out before the field is
                // looked up.
                Bytes rbsp = unescaped(unit.data(), unit.size());
                const std::size_t flag = full_range_flag_at(rbsp);
                // Works on `rbsp` itself, so it stays valid after the set has been rebuilt with
                // more bytes.
                const auto put_bits = [&](std::size_t at, int bits, std::uint32_t value) {
                    for (int i = 0; i < bits; ++i, ++at) {
                        const auto mask = static_cast<std::uint8_t>(0x80u >> (at % 8));
                        rbsp[at / 8] = static_cast<std::uint8_t>(value >> (bits - 1 - i) & 1 ? rbsp[at / 8] | mask
                                                                                            : rbsp[at / 8] & ~mask);
                    }
                };
                put_bits(flag, 1, full_range ? 1 : 0);
                if (matrix >= 0) {
                    // colour_description_present_flag, then primaries, transfer and matrix:
                    // without a description, one of unspecified primaries and transfer goes in,
                    // three bytes that leave the set's end aligned as it was.
                    if (!(rbsp[(flag + 1) / 8] & (0x80u >> ((flag + 1) % 8)))) {
                        // The new fields do not start on a byte boundary, so everything behind
                        // them has to move bit by bit. From the range flag on, primaries sit at
                        // +2, transfer at +10 and matrix at +18.
                        std::vector<bool> bits;
                        for (std::size_t i = 0; i < rbsp.size() * 8; ++i) bits.push_back(rbsp[i / 8] >> (7 - i % 8) & 1);
                        bits[flag + 1] = true;
                        bits.insert(bits.begin() + static_cast<std::ptrdiff_t>(flag + 2), 24, false);
                        rbsp.assign(bits.size() / 8, 0);
                        for (std::size_t i = 0; i < bits.size(); ++i)
                            if (bits[i]) rbsp[i / 8] = static_cast<std::uint8_t>(rbsp[i / 8] | 0x80u >> (i % 8));
                        put_bits(flag + 2, 8, 2);
                        put_bits(flag + 10, 8, 2);
                    }
                    put_bits(flag + 18, 8, static_cast<std::uint32_t>(matrix));
                }
                unit = escaped(rbsp);
                changed = true;
            }
            // The length is written anew because both the description and new escape bytes can
            // make the unit longer.
            put(out, unit.size(), 2);
            put(out, unit);
        }
    }
    // A record without a sequence parameter set is refused, so the caller does not get back an
    // unchanged copy.
    if (!changed) throw std::invalid_argument("no sequence parameter set in the record");
    return out;
}

std::vector<Bytes> record_units(const Bytes& record, int nal_type)
{
    if (record.size() < 23) throw std::invalid_argument("not a configuration record");
    // The units come back as stored, with NAL header and escape bytes, and the list is empty when
    // the type does not occur. Each length is checked against the bytes left before it is used.
    std::vector<Bytes> units;
    std::size_t at = 23;
    for (int a = 0; a < record[22]; ++a) {
        if (record.size() - at < 3) throw std::invalid_argument("configuration record cut short");
        const int type = record[at] & 0x3f, count = record[at + 1] << 8 | record[at + 2];
        at += 3;
        for (int n = 0; n < count; ++n) {
            if (record.size() - at < 2) throw std::invalid_argument("configuration record cut short");
            const std::size_t length = static_cast<std::size_t>(record[at] << 8 | record[at + 1]);
            at += 2;
            if (record.size() - at < length) throw std::invalid_argument("configuration record cut short");
            if (type == nal_type)
                units.emplace_back(record.begin() + static_cast<std::ptrdiff_t>(at),
                                   record.begin() + static_cast<std::ptrdiff_t>(at + length));
            at += length;
        }
    }
    return units;
}

Bytes raised_init_qp(const Bytes& pps, int by)
{
    // The code for the initial QP can change its length, so the set is rebuilt in three parts: the
    // bits before it, the new code, and the rest up to the stop bit.
    const Bytes rbsp = unescaped(pps.data(), pps.size());
    BitCursor b{rbsp, 16};
    b.ue();  // pps_pic_parameter_set_id
    b.ue();  // pps_seq_parameter_set_id
    b.u(7);  // dependent slices, output flag, extra slice header bits, sign hiding, cabac init
    b.ue();
    b.ue();
    const std::size_t from = b.at;
    const std::uint32_t code = b.ue();
    // Signed codes alternate: 1, 2, 3, 4 stand for 1, -1, 2, -2.
    const std::int64_t init_qp = code % 2 ? (code + 1) / 2 : -static_cast<std::int64_t>(code / 2);
    const std::size_t rest = b.at;
    // Walks back over the zero padding to the last one bit. The padding is left out and made
    // again, as the new length may need a different amount.
    std::size_t stop = rbsp.size() * 8;  // the trailing one bit
    while (stop-- > rest && !(rbsp[stop / 8] >> (7 - stop % 8) & 1u)) {
    }
    std::vector<bool> bits;
    for (std::size_t i = 0; i < from; ++i) bits.push_back(rbsp[i / 8] >> (7 - i % 8) & 1u);
    const std::int64_t raised = init_qp + by;
    // Holds the code number plus one, which is the form that gets written: 3 maps to code 5, value
    // 6 or binary 110, and goes out as 00110 after two leading zeros.
    const auto value = static_cast<std::uint64_t>(raised > 0 ? 2 * raised - 1 : -2 * raised) + 1;
    int length = 0;
    while (value >> (length + 1)) ++length;
    for (int i = 0; i < length; ++i) bits.push_back(false);
    for (int i = length; i >= 0; --i) bits.push_back(value >> i & 1u);
    for (std::size_t i = rest; i <= stop; ++i) bits.push_back(rbsp[i / 8] >> (7 - i % 8) & 1u);
    // Rounded up to whole bytes; the zeros left over are the new padding behind the stop bit.
    Bytes out((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | 0x80u >> (i % 8));
    return escaped(out);
}

Bytes item_data(const std::vector<Bytes>& units)
{
    Bytes out;
    for (const Bytes& unit : units) {
        // The four-byte prefix has to match the length size declared in the item's hvcC record.
        put(out, unit.size(), 4);
        put(out, unit);
    }
    return out;
}

namespace {

Coded encode_as(const vips::VImage& image, int quality, bool av1)
{
    const std::string item_type = av1 ? "av01" : "hvc1", record = av1 ? "av1C" : "hvcC";
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(((av1 ? ".avif[compression=av1,Q=" : ".heic[compression=hevc,Q=") + std::to_string(quality) + "]").c_str(),
                          &buffer, &size);
    // libvips allocated the buffer, so it is copied and released with g_free.
    const Bytes heic(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size);
    g_free(buffer);

    // The source reads straight from `heic`, which therefore has to stay unchanged while the file
    // is parsed.
    VipsSource* source = vips_source_new_from_memory(heic.data(), heic.size());
    std::optional<imaging::heif::HeifFile> file = imaging::heif::read_heif_file(source);
    g_object_unref(source);
    if (!file) throw std::runtime_error("libvips wrote a HEIC that cannot be read back");
    const imaging::heif::Item* item = file->meta.item(file->meta.primary);
    // libheif pads a picture smaller than a coding tree unit (64 pixels) and crops it with a
    // grid of one tile: only larger pictures come out as one plain item.
    if (!item || item->type != item_type || item->in_idat)
        throw std::runtime_error("libheif did not code the picture as one item (pictures under 64 pixels are grids)");
    Coded coded;
    for (const imaging::heif::ItemProperty& p : item->properties) {
        const imaging::heif::Box& property = file->meta.properties[p.index];
        if (property.type == record)
            coded.hvcc.assign(property.body.data, property.body.data + property.body.size);
    }
    // Items in idat were refused above, so the offsets count from the start of the file and index
    // `heic` directly. Extents are joined in their listed order.
    for (const imaging::heif::Extent& e : item->extents)
        coded.data.insert(coded.data.end(), heic.begin() + static_cast<std::ptrdiff_t>(e.offset),
                          heic.begin() + static_cast<std::ptrdiff_t>(e.offset + e.length));
    if (coded.hvcc.empty() || coded.data.empty()) throw std::runtime_error("unexpected HEIF from libvips");
    return coded;
}

}  // namespace

Coded encode(const vips::VImage& image, int quality) { return encode_as(image, quality, false); }

Coded encode_av1(const vips::VImage& image, int quality) { return encode_as(image, quality, true); }

Property hvcc(const Bytes& record) { return {"hvcC", record, true}; }

Property av1c(const Bytes& record) { return {"av1C", record, true}; }

Property ispe(std::uint32_t width, std::uint32_t height)
{
    Bytes b;
    // Version and flags are part of the payload here, because meta_box wraps properties in a plain
    // box.
    put(b, 0, 4);
    put(b, width, 4);
    put(b, height, 4);
    return {"ispe", b};
}

// The box counts quarter turns in two bits: 270 gives 3, 360 gives 0 and -90 gives 3 as well.
Property irot(int anticlockwise_degrees) { return {"irot", {static_cast<std::uint8_t>(anticlockwise_degrees / 90 & 3)}, true}; }

Property imir(int axis) { return {"imir", {static_cast<std::uint8_t>(axis & 1)}, true}; }

Property nclx(int matrix, bool full_range)
{
    Bytes b;
    put(b, "nclx");
    put(b, 1, 2);  // BT.709 primaries
    put(b, 13, 2); // sRGB transfer
    put(b, static_cast<std::uint64_t>(matrix), 2);
    // The range flag is the top bit of the last byte.
    put(b, full_range ? 0x80 : 0, 1);
    return {"colr", b};
}

Property clap(std::int32_t width_n, std::int32_t width_d, std::int32_t height_n, std::int32_t height_d,
              std::int32_t x_n, std::int32_t x_d, std::int32_t y_n, std::int32_t y_d)
{
    Bytes b;
    // Four fractions, the offsets measured from the centre of the picture. Negative numbers are
    // stored as 32-bit two's complement.
    for (std::int32_t v : {width_n, width_d, height_n, height_d, x_n, x_d, y_n, y_d})
        put(b, static_cast<std::uint32_t>(v), 4);
    return {"clap", b, true};
}

Bytes grid(int rows, int columns, std::uint32_t width, std::uint32_t height, bool wide)
{
    Bytes b;
    put(b, 0, 1);
    put(b, wide ? 1 : 0, 1);
    // Rows and columns are stored less one, so a byte covers 1 to 256. Sides above 65535 need the
    // wide form, which the flag before them announces.
    put(b, static_cast<std::uint64_t>(rows - 1), 1);
    put(b, static_cast<std::uint64_t>(columns - 1), 1);
    put(b, width, wide ? 4 : 2);
    put(b, height, wide ? 4 : 2);
    return b;
}

Bytes build(const File& file)
{
    Bytes ftyp;
    put(ftyp, file.brand);
    put(ftyp, 0, 4);
    put(ftyp, "mif1");
    put(ftyp, file.brand);
    const Bytes ftyp_box = box("ftyp", ftyp);
    Bytes mdat;
    // Offsets are fixed-width: the meta box has the same size whatever they are.
    const std::size_t meta_size = meta_box(file, 0, mdat).size();
    // The 8 is the header of mdat: with 24 bytes of ftyp and a meta box of 400, the data starts at
    // 432. This second run also fills mdat again.
    const Bytes meta = meta_box(file, ftyp_box.size() + meta_size + 8, mdat);
    Bytes out = ftyp_box + meta + box("mdat", mdat);
    // The padding comes last, so it moves none of the offsets.
    if (file.padding > 0) put(out, box("free", Bytes(file.padding, 0)));
    return out;
}

File single_item(const vips::VImage& image)
{
    const Coded one = encode(image);
    Item item;
    item.id = 1;
    item.type = "hvc1";
    item.properties = {hvcc(one.hvcc), ispe(static_cast<std::uint32_t>(image.width()), static_cast<std::uint32_t>(image.height()))};
    item.data = one.data;
    File file;
    file.primary = 1;
    file.items = {item};
    return file;
}

File grid_file(const vips::VImage& image, int tile, std::uint32_t width, std::uint32_t height, int quality)
{
    // Whole tiles only: pixels beyond the last full column or row are left out. The canvas size is
    // passed separately and may cut into the tiles or go past them.
    const int columns = image.width() / tile, rows = image.height() / tile;
    File file;
    file.primary = 1;
    Item grid_item;
    grid_item.id = 1;
    grid_item.type = "grid";
    grid_item.properties = {ispe(width, height)};
    grid_item.data = grid(rows, columns, width, height);
    file.items.push_back(grid_item);
    std::uint32_t id = 2;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c, ++id) {
            // encode refuses pictures that libheif turns into a grid of their own, so `tile`
            // should be at least 64.
            const Coded coded = encode(image.extract_area(c * tile, r * tile, tile, tile), quality);
            Item t;
            t.id = id;
            t.type = "hvc1";
            t.properties = {hvcc(coded.hvcc), ispe(static_cast<std::uint32_t>(tile), static_cast<std::uint32_t>(tile))};
            t.data = coded.data;
            t.hidden = true;
            file.items.push_back(t);
            // Tiles are made in reading order, so the ids can be appended as they come. The grid
            // was added first and stays the front item.
            file.items.front().dimg.push_back(id);
        }
    return file;
}

}  // namespace heif_builder
