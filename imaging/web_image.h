// The one call that turns a photo file into a web-ready JPEG: upright, 8-bit sRGB,
// Lanczos-reduced to a longest edge, quality-scaled, JFIF 72 dpi, no metadata.
#pragma once

#include "imaging/output/web_output.h"

#include <cstdint>
#include <filesystem>
#include <functional>

// Called once a photo's header has been read and before any of its pixels are decoded, with the
// bytes its conversion will hold at its fullest (held_bytes below). A batch that runs several
// conversions at once waits in it until memory allows; what it throws fails the conversion.
using BeforeDecoding = std::function<void(std::int64_t bytes)>;

namespace imaging {
class SpareThreads;
struct DecodeWatch;
}

// What one conversion shares with the others of its batch: when it may decode, how many
// threads its decoder may use (a batch converting fewer photos at once than there are cores
// gives the spare ones to the decoder), the batch's threads that have run out of photos, and
// what the batch watches of its decoding.
struct Sharing {
    BeforeDecoding before_decoding;
    int decoder_threads = 1;
    // Threads of the batch with no photo left, which the conversion may hand parts of its work.
    imaging::SpareThreads* spare = nullptr;
    // Told of the rows decoded, and stops the conversion between them (decode_watch.h).
    const imaging::DecodeWatch* watch = nullptr;
};

// A conversion's sizes: the photo's as its header gives it (stored, before an EXIF turn), and
// that of its web copy (upright). Known from the conversion's own open, so that whoever wants
// them need not open the photo again.
struct WebSizes {
    int width = 0, height = 0;
    int web_width = 0, web_height = 0;
    int sample_bytes = 0;  // of the decoded samples, as header_cost counts them
};

// What converting `input_path` costs, roughly, from its header alone (no pixel decoded): its
// pixels, each counted twice where its samples are deeper than 8 bits, as their conversion is
// the costlier too. 0 for a file that cannot be read as a photo; its conversion then says why.
std::int64_t header_cost(const std::filesystem::path& input_path);

// Writes the web copy of input_path to output_path (created or replaced; always JPEG), with
// the quality and density of `web`, sharing the machine as `sharing` says. Returns true; every failure is thrown as
// std::runtime_error("Failed to resize: <cause>"), leaving no partial file behind and any
// earlier file at output_path untouched. A conversion that sharing.watch stops throws
// imaging::ConversionStopped as it is, with nothing written. `sizes`, when given, receives the sizes once they are
// known, before any pixel is decoded.
bool resize_for_web(const std::filesystem::path& input_path,
                    const std::filesystem::path& output_path,
                    int max_dimension,
                    const WebOutput& web,
                    const Sharing& sharing = {},
                    WebSizes* sizes = nullptr);

// The same, as WebOutput says but for the quality.
bool resize_for_web(const std::filesystem::path& input_path,
                    const std::filesystem::path& output_path,
                    int max_dimension,
                    int quality = WebOutput{}.quality);
