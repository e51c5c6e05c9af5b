#include "imaging/heic/heic_decode.h"

#include "imaging/colour/heif_colour.h"
#include "imaging/heic/avcodec_library.h"
#include "imaging/heic/picture_pool.h"
#include "imaging/heic/ycbcr_to_rgb.h"
#include "imaging/heif/heif_boxes.h"
#include "imaging/resample/pixel_sink.h"
#include "imaging/work/decode_watch.h"
#include "imaging/work/line_workers.h"
#include "imaging/work/pixel_buffers.h"
#include "imaging/work/spare_threads.h"

#include <libyuv/convert_argb.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace imaging {
namespace {

// A tile's coded data is a few hundred kilobytes; one beyond this is no photo's.
constexpr std::uint64_t MAX_TILE_BYTES = 256u << 20;

// Lines each of the threads that share out a row of tiles converts at a time: enough that
// handing them out costs little, few enough that they stay in the caches until reduced.
constexpr int LINES_PER_WORKER = 16;
// Lent threads that convert the lines of a row of tiles beside the photo's own thread: beyond
// these they would mostly wait for the reduction, which takes the lines in order on that thread.
constexpr int MOST_LENT = 3;

// Only ever made once the library has loaded.
const AvcodecLibrary& av() { return *avcodec_library(); }

struct ContextFree {
    void operator()(AVCodecContext* c) const { free_with_picture_pool(c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av().frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av().packet_free(&p); }
};
using Context = std::unique_ptr<AVCodecContext, ContextFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;

[[noreturn]] void fail(const std::string& what) { throw HeicDecodeError(what); }
[[noreturn]] void damaged(const std::string& what) { throw DamagedHeic(what); }

// What libavcodec says of a tile it cannot decode: damage when the data break the syntax (the
// length of a NAL unit, a value out of its range), else something this path leaves to libheif.
[[noreturn]] void refused(int status, const char* what)
{
    if (status == AVERROR_INVALIDDATA) damaged("a tile's coded data cannot be decoded");
    fail(what);
}

std::string size_text(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

std::string format_text(int bits, int chroma_format)
{
    static const char* const chroma[] = {"grey", "4:2:0", "4:2:2", "4:4:4"};
    return std::to_string(bits) + "-bit " + chroma[chroma_format & 3];
}

// The depth and chroma format of the picture formats libavcodec decodes HEVC in.
std::string pixel_format_text(int format)
{
    switch (format) {
    case AV_PIX_FMT_GRAY8: return format_text(8, 0);
    case AV_PIX_FMT_GRAY10: return format_text(10, 0);
    case AV_PIX_FMT_GRAY12: return format_text(12, 0);
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P: return format_text(8, 1);
    case AV_PIX_FMT_YUV420P10: return format_text(10, 1);
    case AV_PIX_FMT_YUV420P12: return format_text(12, 1);
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P: return format_text(8, 2);
    case AV_PIX_FMT_YUV422P10: return format_text(10, 2);
    case AV_PIX_FMT_YUV422P12: return format_text(12, 2);
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_GBRP: return format_text(8, 3);
    case AV_PIX_FMT_YUV444P10:
    case AV_PIX_FMT_GBRP10: return format_text(10, 3);
    case AV_PIX_FMT_YUV444P12:
    case AV_PIX_FMT_GBRP12: return format_text(12, 3);
    default: return "another format";
    }
}

// How a decoder given `threads` spreads its work. Each tile of a grid is a picture of its own:
// frame threads decode several at once, and more threads than tiles would only hold contexts
// and pictures. A photo coded as one picture has no other pictures to decode beside it; its
// rows are decoded side by side where its stream allows (wavefront entry points, which common
// encoders write), else on one thread.
struct Threading {
    int count;
    int type;  // FF_THREAD_FRAME or FF_THREAD_SLICE

    bool operator==(const Threading&) const = default;
};

Threading threading_for(const HeicLayout& layout, int threads)
{
    const int tiles = static_cast<int>(layout.tiles.size());
    if (tiles <= 1) return {std::max(1, threads), FF_THREAD_SLICE};
    return {std::clamp(threads, 1, tiles), FF_THREAD_FRAME};
}

Context open_decoder(const HeicLayout& layout, const Threading& threading)
{
    if (!avcodec_library()) fail("libavcodec cannot be loaded");
    const AVCodec* codec = av().find_decoder(AV_CODEC_ID_HEVC);
    if (!codec) fail("no HEVC decoder");
    Context context(av().alloc_context3(codec));
    if (!context) fail("out of memory");
    // The configuration record goes in as it is: libavcodec reads its parameter sets, and the
    // length of the NAL unit size fields that every tile's data uses.
    context->extradata = static_cast<std::uint8_t*>(av().mallocz(layout.hvcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata) fail("out of memory");
    std::memcpy(context->extradata, layout.hvcc.data(), layout.hvcc.size());
    context->extradata_size = static_cast<int>(layout.hvcc.size());
    use_picture_pool(context.get());
    context->thread_count = threading.count;
    context->thread_type = threading.type;
    // Data that break the syntax fail the tile here, and the photo is refused as damaged rather
    // than concealed. Damage that leaves the syntax whole (changed bytes within a slice's
    // entropy-coded data) decodes without an error: libavcodec cannot tell. Where it ends a
    // picture's slices early, the picture pool's marks show it (has_undecoded_blocks).
    context->err_recognition = AV_EF_EXPLODE;
    if (av().open2(context.get(), codec, nullptr) < 0) fail("cannot open the HEVC decoder");
    return context;
}

// The parameter sets of a configuration record, and whether a tile's data carries sets of its
// own. libavcodec keeps every set it is given until it is closed (a flush keeps them), so a set
// in one tile's data would decode the tiles after it, and the next photo's, otherwise than their
// own data and record say. A tile's data is decoded after the record's sets alone: once the data
// brought a set the record lacks, each later tile has the record's sets sent again ahead of it,
// and the decoder is not kept for another photo. Cameras that repeat the record's sets in every
// tile, byte for byte, change nothing and keep their decoders.
class RecordSets {
public:
    explicit RecordSets(const HeicLayout& layout)
    {
        const std::vector<std::uint8_t>& r = layout.hvcc;
        if (r.size() < 23) fail("a configuration record cut short");
        length_size_ = (r[21] & 3) + 1;
        std::size_t at = 23;
        for (int a = 0; a < r[22]; ++a) {
            if (r.size() - at < 3) fail("a configuration record cut short");
            const int type = r[at] & 0x3f, count = r[at + 1] << 8 | r[at + 2];
            at += 3;
            for (int n = 0; n < count; ++n) {
                if (r.size() - at < 2) fail("a configuration record cut short");
                const std::size_t length = static_cast<std::size_t>(r[at] << 8 | r[at + 1]);
                at += 2;
                if (r.size() - at < length) fail("a configuration record cut short");
                if (is_parameter_set(type) && length > 0) {
                    sets_.emplace_back(r.begin() + static_cast<std::ptrdiff_t>(at),
                                       r.begin() + static_cast<std::ptrdiff_t>(at + length));
                    if (length_size_ < 2 && length > 0xff) fail("a parameter set longer than its length field");
                    for (int i = length_size_ - 1; i >= 0; --i)
                        prefix_.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
                    prefix_.insert(prefix_.end(), sets_.back().begin(), sets_.back().end());
                }
                at += length;
            }
        }
    }

    // Whether `packet` holds a parameter set that is not one of the record's, byte for byte (or
    // NAL units that cannot be told apart).
    bool changes_sets(const AVPacket& packet) const
    {
        const auto size = static_cast<std::size_t>(packet.size);
        for (std::size_t at = 0; at < size;) {
            if (size - at < static_cast<std::size_t>(length_size_)) return true;
            std::size_t length = 0;
            for (int i = 0; i < length_size_; ++i) length = length << 8 | packet.data[at++];
            if (length == 0 || length > size - at) return true;
            const std::uint8_t* nal = packet.data + at;
            at += length;
            if (!is_parameter_set(nal[0] >> 1 & 0x3f)) continue;
            const auto same = [&](const std::vector<std::uint8_t>& set) {
                return set.size() == length && std::equal(set.begin(), set.end(), nal);
            };
            if (std::none_of(sets_.begin(), sets_.end(), same)) return true;
        }
        return false;
    }

    // `packet` with the record's sets ahead of its own data.
    Packet ahead_of(const AVPacket& packet) const
    {
        Packet out(av().packet_alloc());
        if (!out || av().new_packet(out.get(), static_cast<int>(prefix_.size()) + packet.size) < 0) fail("out of memory");
        std::memcpy(out->data, prefix_.data(), prefix_.size());
        std::memcpy(out->data + prefix_.size(), packet.data, static_cast<std::size_t>(packet.size));
        return out;
    }

private:
    static bool is_parameter_set(int nal_type) { return nal_type >= 32 && nal_type <= 34; }  // VPS, SPS, PPS

    int length_size_ = 4;
    std::vector<std::vector<std::uint8_t>> sets_;
    std::vector<std::uint8_t> prefix_;  // the sets as a tile's data codes NAL units
};

// A decoder, and whether a tile's data has given it parameter sets beyond the record's.
struct Decoder {
    Context context;
    bool changed_sets = false;
};

// Decoders kept between photos. Opening one starts its frame threads and allocates their
// contexts and picture pools, which on Windows cost several milliseconds a photo; the photos of
// one camera share one configuration record, so the next photo takes the decoder the last one
// left. Each tile is a picture of its own, and a kept decoder holds the record's parameter sets
// and no others, so a flushed decoder decodes the next photo exactly as a new one would. Kept
// for the run: never destroyed, so no decoder outlives the library.
constexpr std::size_t KEPT_DECODERS = 2;

struct IdleDecoder {
    std::vector<std::uint8_t> hvcc;
    Threading threading;
    Context context;
};

std::mutex idle_mutex;
std::vector<IdleDecoder>& idle_decoders()
{
    static auto* idle = new std::vector<IdleDecoder>;
    return *idle;
}

Decoder take_decoder(const HeicLayout& layout, const Threading& threading)
{
    std::vector<IdleDecoder> stale;  // closed outside the lock: closing joins their threads
    {
        std::lock_guard lock(idle_mutex);
        auto& idle = idle_decoders();
        for (auto it = idle.begin(); it != idle.end(); ++it) {
            if (it->threading == threading && it->hvcc == layout.hvcc) {
                Context context = std::move(it->context);
                idle.erase(it);
                return {std::move(context)};
            }
        }
        // A photo of another kind: the kept decoders are likely for photos that are done, and
        // would only add their memory to the new one's.
        stale.swap(idle);
    }
    stale.clear();
    return {open_decoder(layout, threading)};
}

// Only a decoder that came to the end of a photo without an error, holding the record's
// parameter sets alone, is kept.
void keep_decoder(const HeicLayout& layout, const Threading& threading, Decoder decoder)
{
    if (decoder.changed_sets) return;
    av().flush_buffers(decoder.context.get());
    Context oldest;  // closed outside the lock: closing joins its threads
    std::lock_guard lock(idle_mutex);
    auto& idle = idle_decoders();
    if (idle.size() >= KEPT_DECODERS) {
        oldest = std::move(idle.front().context);
        idle.erase(idle.begin());
    }
    idle.push_back({layout.hvcc, threading, std::move(decoder.context)});
}

}  // namespace

void drop_kept_decoders()
{
    std::vector<IdleDecoder> dropped;  // closed outside the lock: closing joins their threads
    std::lock_guard lock(idle_mutex);
    dropped.swap(idle_decoders());
}

namespace {

Packet tile_packet(VipsSource* source, const HeicLayout& layout, const HeicTile& tile)
{
    std::uint64_t size = 0;
    for (const heif::Extent& e : tile.extents) size += e.length;
    if (size == 0 || size > MAX_TILE_BYTES) fail("tile data of an unexpected size");
    Packet packet(av().packet_alloc());
    if (!packet || av().new_packet(packet.get(), static_cast<int>(size)) < 0) fail("out of memory");
    if (!heif::read_extents(source, layout.idat.data(), tile.in_idat, tile.extents, packet->data))
        fail("cannot read the tile data");
    return packet;
}

// For 8-bit 4:2:0, what every phone writes, libyuv's full-range matrices for the choice libheif
// makes: BT.709, BT.2020 and, for every other matrix libheif knows no better than (unspecified
// ones included), BT.601. Given as their mirrored (V, U) forms, which with U and V swapped
// write R, G, B in that order. Within a level of the exact conversion (two for BT.2020), they
// keep these photos' copies as they have always been; other formats go through YcbcrToRgb.
const libyuv::YuvConstants* rgb_matrix(int matrix)
{
    switch (matrix) {
    case 1: return &libyuv::kYvuF709Constants;
    case 9:
    case 10: return &libyuv::kYvuV2020Constants;
    case 2:
    case 5:
    case 6: return &libyuv::kYvuJPEGConstants;
    default: return nullptr;  // identity (GBR), YCgCo, chromaticity-derived...: left to libheif
    }
}

// Limited-range 8-bit 4:2:0 streams are rare in photos, and libheif expands them with factors
// of its own (1.1689 and 1.1429, a little more than 255/219 and 255/224): its pictures come out
// that much brighter and more saturated. These follow it, in floating point as it does, rather
// than libyuv's exact ones, so that such photos' copies stay as they were.
struct LimitedRange {
    float r_cr, g_cb, g_cr, b_cb;

    explicit LimitedRange(int matrix)
    {
        const float kr = matrix == 1 ? 0.2126f : matrix == 9 || matrix == 10 ? 0.2627f : 0.299f;
        const float kb = matrix == 1 ? 0.0722f : matrix == 9 || matrix == 10 ? 0.0593f : 0.114f;
        const float kg = 1.0f - kr - kb;
        r_cr = 2.0f * (1.0f - kr);
        g_cb = -2.0f * kb * (1.0f - kb) / kg;
        g_cr = -2.0f * kr * (1.0f - kr) / kg;
        b_cb = 2.0f * (1.0f - kb);
    }

    static std::uint8_t clip(float v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

    void line(const std::uint8_t* luma, const std::uint8_t* u, const std::uint8_t* v, int width, std::uint8_t* out) const
    {
        for (int x = 0; x < width; ++x, out += 3) {
            const float yv = (static_cast<float>(luma[x]) - 16.0f) * 1.1689f;
            const float cb = static_cast<float>(u[x / 2] - 128) * 1.1429f;
            const float cr = static_cast<float>(v[x / 2] - 128) * 1.1429f;
            out[0] = clip(yv + r_cr * cr);
            out[1] = clip(yv + g_cb * cb + g_cr * cr);
            out[2] = clip(yv + b_cb * cb);
        }
    }
};

// Turns rows of decoded tiles into rows of the picture, as each row of tiles is complete.
class TileRows {
public:
    // `threads` may convert the lines of a row of tiles side by side, and so may threads that
    // `spare` lends.
    TileRows(const HeicLayout& layout, const SdrMapping* mapping, PixelSink& sink, int threads, SpareThreads* spare)
        : layout_(layout), mapping_(mapping), sink_(sink), channels_(sink_channels(layout, mapping)), threads_(threads)
    {
        if (spare) line_tasks_.emplace(*spare);
    }
    ~TileRows() { give_back(std::move(lines_)); }
    TileRows(const TileRows&) = delete;
    TileRows& operator=(const TileRows&) = delete;

    // Grey stays one channel unless it is tone-mapped, which makes RGB.
    static int sink_channels(const HeicLayout& layout, const SdrMapping* mapping)
    {
        return layout.monochrome && !mapping ? 1 : 3;
    }

    void add(Frame frame)
    {
        check(*frame);
        row_.push_back(std::move(frame));
        if (static_cast<int>(row_.size()) == layout_.columns) emit_row();
    }
    int rows_done() const { return rows_done_; }

private:
    void check(const AVFrame& frame)
    {
        if (frame.width != layout_.tile_width || frame.height != layout_.tile_height)
            damaged("its picture decodes to " + size_text(frame.width, frame.height) + " pixels, but its 'ispe' box says " +
                    size_text(layout_.tile_width, layout_.tile_height));
        if (!decodes_as_described(frame.format))
            damaged("its picture decodes as " + pixel_format_text(frame.format) + ", but its 'hvcC' box says " +
                    format_text(layout_.bit_depth, layout_.chroma_format));
        if (frame.decode_error_flags != 0 || (frame.flags & AV_FRAME_FLAG_CORRUPT))
            damaged("a tile's coded data cannot be decoded");
        if (has_undecoded_blocks(frame)) damaged("a tile's coded data end before its picture does");
        if (!checked_colour_) {
            checked_colour_ = true;
            // What the decoder read of the stream, for when no colour box says otherwise.
            StreamSignal decoded{2, true};
            if (frame.colorspace != AVCOL_SPC_UNSPECIFIED) decoded.matrix = frame.colorspace;
            if (frame.color_range == AVCOL_RANGE_MPEG) decoded.full_range = false;
            const auto [matrix, full_range] = samples_signal(layout_.colour, decoded);
            // 8-bit full-range grey and 4:2:0 as before, unless their colour is mapped;
            // everything else, and whatever is mapped (from R'G'B' of 16 bits), through
            // YcbcrToRgb: limited-range grey is widened to full range, as H.273 says.
            const bool as_before = !mapping_ && layout_.bit_depth == 8;
            if (as_before && layout_.monochrome && full_range) {
                // 8-bit full-range grey is passed on as it is decoded, as libheif does.
            } else if (as_before && layout_.chroma_format == 1) {
                matrix_ = rgb_matrix(matrix);
                if (!matrix_) fail("a colour matrix that this path does not convert");
                if (!full_range) limited_.emplace(matrix);
            } else {
                converter_ = YcbcrToRgb::make({layout_.bit_depth, layout_.chroma_format, matrix, full_range});
                if (!converter_) fail("a colour matrix that this path does not convert");
            }
        }
    }

    // libavcodec's formats for the depth and chroma format of the configuration record. 4:4:4
    // whose stream says its planes are G, B and R comes as GBR, which holds them in that order.
    bool decodes_as_described(int format) const
    {
        const int bits = layout_.bit_depth;
        switch (layout_.chroma_format) {
        case 0:
            return format == (bits == 8 ? AV_PIX_FMT_GRAY8 : bits == 10 ? AV_PIX_FMT_GRAY10 : AV_PIX_FMT_GRAY12);
        case 1:
            return bits == 8 ? format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P
                             : format == (bits == 10 ? AV_PIX_FMT_YUV420P10 : AV_PIX_FMT_YUV420P12);
        case 2:
            return bits == 8 ? format == AV_PIX_FMT_YUV422P || format == AV_PIX_FMT_YUVJ422P
                             : format == (bits == 10 ? AV_PIX_FMT_YUV422P10 : AV_PIX_FMT_YUV422P12);
        default:
            if (bits == 8) return format == AV_PIX_FMT_YUV444P || format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_GBRP;
            if (bits == 10) return format == AV_PIX_FMT_YUV444P10 || format == AV_PIX_FMT_GBRP10;
            return format == AV_PIX_FMT_YUV444P12 || format == AV_PIX_FMT_GBRP12;
        }
    }

    // One line of a tile as RGB (or grey), from luma line y and (nearest neighbour, as libheif
    // upsamples) the chroma line that covers it: y / 2 in 4:2:0.
    void convert_line(const AVFrame& f, int y, int width, std::uint8_t* out) const
    {
        const std::uint8_t* luma = f.data[0] + static_cast<std::ptrdiff_t>(y) * f.linesize[0];
        if (!converter_ && layout_.monochrome) {
            std::memcpy(out, luma, static_cast<std::size_t>(width));
            return;
        }
        const int chroma_y = layout_.chroma_format == 1 ? y / 2 : y;
        const std::uint8_t* u = layout_.monochrome ? nullptr : f.data[1] + static_cast<std::ptrdiff_t>(chroma_y) * f.linesize[1];
        const std::uint8_t* v = layout_.monochrome ? nullptr : f.data[2] + static_cast<std::ptrdiff_t>(chroma_y) * f.linesize[2];
        if (converter_) return converter_->to_rgb8(luma, u, v, width, out);
        if (limited_) return limited_->line(luma, u, v, width, out);
        libyuv::I420ToRGB24Matrix(luma, 0, v, 0, u, 0, out, 0, matrix_, width, 1);
    }

    // What converting one line needs beside its output: each thread that converts has its own.
    struct LineScratch {
        std::vector<std::uint8_t> line;  // a whole line, when the crop takes part of it
        std::vector<std::uint16_t> line16;  // a whole line of R'G'B' before it is mapped
    };

    // One line of the picture as R'G'B' of 16 bits, then mapped into the sink's line: only the
    // part the crop shows.
    void mapped_line(int y, std::uint8_t* shown, std::vector<std::uint16_t>& line16_) const
    {
        const HeicLayout::Crop& crop = layout_.crop;
        line16_.resize(static_cast<std::size_t>(layout_.width) * 3);
        for (int c = 0; c < layout_.columns; ++c) {
            const int left = c * layout_.tile_width;
            const int width = std::min(layout_.tile_width, layout_.width - left);
            if (left + width <= crop.x || left >= crop.x + crop.width) continue;
            const AVFrame& f = *row_[static_cast<std::size_t>(c)];
            const int chroma_y = layout_.chroma_format == 1 ? y / 2 : y;
            const auto plane = [&](int p, int row) {
                return f.data[p] + static_cast<std::ptrdiff_t>(row) * f.linesize[p];
            };
            converter_->to_rgb16(plane(0, y), layout_.monochrome ? nullptr : plane(1, chroma_y),
                                 layout_.monochrome ? nullptr : plane(2, chroma_y), width, line16_.data() + 3 * left);
        }
        mapping_->map(line16_.data() + 3 * static_cast<std::size_t>(crop.x), shown, crop.width);
    }

    // Line y of the current row of tiles as the sink takes it: the part the crop shows.
    void shown_line(int y, std::uint8_t* shown, LineScratch& scratch) const
    {
        if (mapping_) return mapped_line(y, shown, scratch.line16);
        const HeicLayout::Crop& crop = layout_.crop;
        const int channels = channels_;
        // Cropped at the sides, the whole line is made first: a 4:2:0 line cannot start at an
        // odd pixel.
        const bool whole_lines = crop.x == 0 && crop.width == layout_.width;
        if (!whole_lines) scratch.line.resize(static_cast<std::size_t>(layout_.width) * channels);
        std::uint8_t* out = whole_lines ? shown : scratch.line.data();
        for (int c = 0; c < layout_.columns; ++c) {
            const AVFrame& f = *row_[static_cast<std::size_t>(c)];
            const int left = c * layout_.tile_width;
            const int width = std::min(layout_.tile_width, layout_.width - left);
            convert_line(f, y, width, out + channels * left);
        }
        if (!whole_lines)
            std::memcpy(shown, out + static_cast<std::size_t>(crop.x) * channels,
                        static_cast<std::size_t>(crop.width) * channels);
    }

    void emit_row()
    {
        const HeicLayout::Crop& crop = layout_.crop;
        const int top = rows_done_ * layout_.tile_height;
        const int first = std::max(0, crop.y - top);
        const int end = std::min(layout_.tile_height, crop.y + crop.height - top);
        // libyuv's 8-bit lines cost too little to share out; the exact and the mapped ones, a
        // camera's, cost as much as their decoding. They go to the photo's spare cores, or else
        // to the batch's lent threads while any wait.
        const bool costly = converter_ || mapping_;
        const int lent = threads_ == 1 && costly && line_tasks_ ? std::min(line_tasks_->waiting(), MOST_LENT) : 0;
        const int sharing = threads_ > 1 ? threads_ : 1 + lent;
        if (costly && sharing > 1 && end - first >= sharing) {
            if (threads_ > 1 && !workers_) workers_.emplace(threads_);
            const int parts = workers_ ? workers_->threads() : sharing;
            // Converted side by side, a few lines a thread at a time, then reduced in order.
            const std::size_t bytes = static_cast<std::size_t>(crop.width) * channels_;
            const int block = LINES_PER_WORKER * parts;
            if (lines_.size() < static_cast<std::size_t>(block) * bytes)
                lines_ = take_buffer(static_cast<std::size_t>(block) * bytes);
            for (int from = first; from < end; from += block) {
                const int count = std::min(block, end - from);
                const auto convert = [&](int a, int b) {
                    LineScratch scratch;
                    for (int k = a; k < b; ++k) shown_line(from + k, lines_.data() + static_cast<std::size_t>(k) * bytes, scratch);
                };
                if (workers_)
                    workers_->run(count, convert);
                else
                    share_with_lent(count, parts, convert);
                for (int k = 0; k < count; ++k) sink_.push(lines_.data() + static_cast<std::size_t>(k) * bytes);
            }
        } else {
            for (int y = first; y < end; ++y) {
                std::uint8_t* shown = sink_.buffer();
                shown_line(y, shown, scratch_);
                sink_.push(shown);
            }
        }
        row_.clear();
        ++rows_done_;
    }

    // Consecutive parts of lines [0, count), one for this thread and the others handed to lent
    // threads; a part no thread takes is converted here. Returns once all are converted.
    void share_with_lent(int count, int parts, const std::function<void(int, int)>& convert)
    {
        std::vector<std::pair<int, int>> own{{0, count / parts}};
        for (int p = 1; p < parts; ++p) {
            const int a = count * p / parts, b = count * (p + 1) / parts;
            if (!line_tasks_->hand([&convert, a, b] { convert(a, b); })) own.emplace_back(a, b);
        }
        std::exception_ptr failed;
        try {
            for (const auto& [a, b] : own) convert(a, b);
        } catch (...) {
            failed = std::current_exception();
        }
        line_tasks_->wait();
        if (failed) std::rethrow_exception(failed);
    }

    const HeicLayout& layout_;
    const SdrMapping* mapping_;  // HDR or wide-gamut colour made sRGB; null for sRGB-coded samples
    PixelSink& sink_;
    const int channels_;
    std::vector<Frame> row_;
    int rows_done_ = 0;
    LineScratch scratch_;  // for lines converted on this thread
    const int threads_;
    std::optional<LineWorkers> workers_;  // started for the first row that they convert
    std::optional<HandedTasks> line_tasks_;  // the batch's lent threads, when it lends any
    std::vector<std::uint8_t> lines_;  // the lines the workers convert, before they are reduced
    bool checked_colour_ = false;
    const libyuv::YuvConstants* matrix_ = nullptr;
    std::optional<LimitedRange> limited_;
    std::optional<YcbcrToRgb> converter_;  // the formats libyuv does not convert as exactly
};

// The tiles of one photo as its decoders share them out: the conversion's own decoder, and those
// of threads that a batch lends it (spare_threads.h). Whoever is free takes the next tile; the
// pictures go to the rows in the tiles' order.
class SharedTiles {
public:
    SharedTiles(VipsSource* source, const HeicLayout& layout)
        : source_(source), layout_(layout), pictures_(layout.tiles.size())
    {
    }

    int count() const { return static_cast<int>(pictures_.size()); }

    // The next tile for the conversion's own decoder, read; -1 when all are taken.
    int take(Packet& packet)
    {
        std::lock_guard lock(mutex_);
        return take_locked(packet);
    }

    // The same for a lent thread, which waits while the tiles it would take lie more than a row
    // of tiles beyond those passed on, so that they do not pile up; -1 when none is left for it.
    int take_lent(Packet& packet)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failed_ || next_ >= count() || next_ < passed_ + layout_.columns; });
        return failed_ ? -1 : take_locked(packet);
    }

    int untaken() const
    {
        std::lock_guard lock(mutex_);
        return count() - next_;
    }

    int passed() const
    {
        std::lock_guard lock(mutex_);
        return passed_;
    }

    void put(int tile, Frame frame)
    {
        {
            std::lock_guard lock(mutex_);
            if (pictures_[static_cast<std::size_t>(tile)]) fail("more pictures than tiles");
            pictures_[static_cast<std::size_t>(tile)] = std::move(frame);
        }
        changed_.notify_all();
    }

    // What a lent thread failed with: the conversion stops taking tiles and throws it.
    void fail_with(std::exception_ptr failure)
    {
        {
            std::lock_guard lock(mutex_);
            if (!failure_) failure_ = failure;
            failed_ = true;
        }
        changed_.notify_all();
    }

    // The conversion ends: lent threads take no further tile.
    void stop()
    {
        {
            std::lock_guard lock(mutex_);
            next_ = count();
        }
        changed_.notify_all();
    }

    // Hands the pictures that are next in order to `rows`, outside the lock; with `all`, waits
    // for those still being decoded elsewhere until every tile is passed on.
    void pass_on(TileRows& rows, bool all)
    {
        for (;;) {
            std::vector<Frame> ready;
            {
                std::unique_lock lock(mutex_);
                if (all)
                    changed_.wait(lock, [&] { return failed_ || passed_ == count() || next_picture(); });
                if (failed_)
                    std::rethrow_exception(failure_ ? failure_ : std::make_exception_ptr(HeicDecodeError("a tile failed")));
                while (next_picture()) ready.push_back(std::move(pictures_[static_cast<std::size_t>(passed_++)]));
            }
            changed_.notify_all();  // lent threads may take further tiles
            for (Frame& frame : ready) rows.add(std::move(frame));
            if (!all || passed_ == count()) return;
        }
    }

private:
    int take_locked(Packet& packet)
    {
        if (next_ >= count()) return -1;
        const int tile = next_++;
        packet = tile_packet(source_, layout_, layout_.tiles[static_cast<std::size_t>(tile)]);
        return tile;
    }
    bool next_picture() const { return passed_ < count() && pictures_[static_cast<std::size_t>(passed_)]; }

    VipsSource* const source_;  // read under the lock: one read position for all
    const HeicLayout& layout_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> pictures_;  // decoded, not yet passed on, by tile
    int next_ = 0;                 // the next tile to take
    int passed_ = 0;               // tiles passed on to the rows
    bool failed_ = false;
    std::exception_ptr failure_;
};

// Moves every frame the decoder has ready into `tiles`, in the order `sent` holds their tiles;
// true at the end of the stream.
bool receive(AVCodecContext* context, SharedTiles& tiles, std::deque<int>& sent)
{
    for (;;) {
        Frame frame(av().frame_alloc());
        if (!frame) fail("out of memory");
        const int status = av().receive_frame(context, frame.get());
        if (status == AVERROR(EAGAIN)) return false;
        if (status == AVERROR_EOF) return true;
        if (status < 0) refused(status, "the HEVC decoder refused a tile");
        if (sent.empty()) fail("more pictures than tiles");
        tiles.put(sent.front(), std::move(frame));
        sent.pop_front();
    }
}

// Sends one tile's data, after the record's sets when an earlier tile changed them; with none,
// the end of the tiles.
void send(Decoder& decoder, const RecordSets& sets, const AVPacket* packet, SharedTiles& tiles, std::deque<int>& sent)
{
    Packet restored;
    if (packet) {
        const bool changes = sets.changes_sets(*packet);
        if (decoder.changed_sets) {
            restored = sets.ahead_of(*packet);
            packet = restored.get();
        }
        decoder.changed_sets = decoder.changed_sets || changes;
    }
    AVCodecContext* context = decoder.context.get();
    int status = av().send_packet(context, packet);
    while (status == AVERROR(EAGAIN)) {
        receive(context, tiles, sent);
        status = av().send_packet(context, packet);
    }
    if (status < 0) refused(status, packet ? "the HEVC decoder refused a tile" : "the HEVC decoder refused the end of the tiles");
}

// What a lent thread does for a photo: decodes tiles with a decoder of its own, one at a time
// and each to its end, so that none waits in it while the thread waits to take more.
void decode_lent(SharedTiles& tiles, const HeicLayout& layout, const RecordSets& sets)
{
    try {
        const Threading one{1, FF_THREAD_FRAME};
        Decoder decoder = take_decoder(layout, one);
        Packet packet;
        for (int tile; (tile = tiles.take_lent(packet)) >= 0;) {
            std::deque<int> sent{tile};
            send(decoder, sets, packet.get(), tiles, sent);
            send(decoder, sets, nullptr, tiles, sent);
            if (!receive(decoder.context.get(), tiles, sent)) fail("the HEVC decoder did not finish a tile");
            if (!sent.empty()) damaged("a tile's data holds no picture");
            av().flush_buffers(decoder.context.get());
        }
        keep_decoder(layout, one, std::move(decoder));
    } catch (...) {
        tiles.fail_with(std::current_exception());
    }
}

}  // namespace


std::int64_t heic_pixels_held(const HeicLayout& layout, int threads)
{
    // A row of tiles, and the pictures frame threads work on meanwhile (the tiles left, at most).
    const std::int64_t tile = static_cast<std::int64_t>(layout.tile_width) * layout.tile_height;
    const auto later = static_cast<std::int64_t>(layout.tiles.size()) - layout.columns;
    // (Lines that spare threads convert wait in a buffer of a few dozen lines: not counted.)
    return tile * (layout.columns + std::min<std::int64_t>(threading_for(layout, threads).count + 1, later));
}

RgbImage decode_heic_reduced(VipsSource* source, const HeicLayout& layout, int width, int height, int threads,
                             SpareThreads* spare, const DecodeWatch* watch)
{
    const std::optional<SdrMapping> mapping = sdr_mapping(layout.colour);
    const Threading threading = threading_for(layout, threads);
    const RecordSets sets(layout);
    Decoder decoder = take_decoder(layout, threading);
    const SdrMapping* map = mapping ? &*mapping : nullptr;
    // A grid tells of its tiles as they are decoded, a single picture of its rows.
    const bool grid = layout.tiles.size() > 1;
    PixelSink sink(layout.crop.width, layout.crop.height, width, height, TileRows::sink_channels(layout, map),
                   grid ? nullptr : watch);
    // Spare cores convert the lines of each row of tiles, as the decoder's threads are done with it.
    TileRows rows(layout, map, sink, threads, spare);
    SharedTiles tiles(source, layout);
    // Declared last: the lent threads are done before the tiles go.
    std::optional<HandedTasks> lent;
    if (spare && tiles.count() > 1) lent.emplace(*spare);
    // However the conversion ends, its lent threads stop before it waits for them.
    struct StopTiles {
        SharedTiles& tiles;
        ~StopTiles() { tiles.stop(); }
    } stop_tiles{tiles};
    std::deque<int> sent;
    Packet packet;
    for (int tile; (tile = tiles.take(packet)) >= 0;) {
        if (watch) watch->check();
        sent.push_back(tile);
        send(decoder, sets, packet.get(), tiles, sent);
        receive(decoder.context.get(), tiles, sent);
        tiles.pass_on(rows, false);
        if (watch && grid) watch->decoded(tiles.passed(), tiles.count());
        // A thread the batch lends takes tiles beside this one's decoder until none is left.
        if (lent && lent->waiting() > 0 && tiles.untaken() > 1)
            lent->hand([&tiles, &layout, &sets] { decode_lent(tiles, layout, sets); });
    }
    send(decoder, sets, nullptr, tiles, sent);
    if (!receive(decoder.context.get(), tiles, sent)) fail("the HEVC decoder did not finish");
    if (!sent.empty()) damaged("a tile's data holds no picture");
    tiles.pass_on(rows, true);
    if (watch && grid) watch->decoded(tiles.count(), tiles.count());
    if (lent) lent->wait();
    if (rows.rows_done() != layout.rows) damaged("a tile's data holds no picture");
    keep_decoder(layout, threading, std::move(decoder));
    return sink.take();
}

}  // namespace imaging
