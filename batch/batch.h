// One batch of photos into one folder, apart from any window: the output names, the refusals
// that keep a batch from replacing what it must not, the conversions, run side by side on every
// core and ending exactly as one after another would, and what became of each photo. The window
// and the benchmark both run their batches through here.
#pragma once

#include "batch/pixel_budget.h"
#include "imaging/web_image.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// `folder` / "<stem>_web.jpg" (the suffix of `web`), the stem being the photo's name up to its
// last dot (photo.tar.gz gives photo.tar; a name whose only dot leads it, like ".heic", stays
// whole).
std::filesystem::path output_path_for(const std::filesystem::path& folder, const std::filesystem::path& photo,
                                      const WebOutput& web = {});

struct PhotoOutcome {
    std::filesystem::path input;
    std::filesystem::path output;
    std::string failure;  // why it was not written, as UTF-8 text; empty when it was written
    bool written() const { return failure.empty(); }
};

// The conversion of one photo into a copy made as `web` says; it throws std::exception with the
// reason on failure, and shares the machine as `sharing` says (see web_image.h).
using PhotoConverter =
    std::function<void(const std::filesystem::path& input, const std::filesystem::path& output, int max_dimension,
                       const WebOutput& web, const Sharing& sharing)>;

void convert_for_web(const std::filesystem::path& input, const std::filesystem::path& output, int max_dimension,
                     const WebOutput& web, const Sharing& sharing);

// Bytes that a batch's conversions may hold at once, as each counts what it holds (see
// web_image.h): eight phone HEICs or JPEGs convert side by side, even of 200 megapixels, a photo
// that libheif decodes whole with few others, and anything larger than the budget alone.
inline constexpr std::int64_t MEMORY_BUDGET = 300'000'000;

// Why a photo was not converted when the batch was stopped before it was done.
inline constexpr const char* NOT_STARTED = "Not converted, the batch was stopped";

// What a photo costs to convert, to start the costliest first; called on several threads.
using PhotoCost = std::function<std::int64_t(const std::filesystem::path& photo)>;

struct BatchSettings {
    int jobs = 0;  // conversions at once; 0 for one per core
    std::int64_t memory_budget = MEMORY_BUDGET;
    WebOutput output;  // what each copy is made as, and its name
    PhotoConverter convert = convert_for_web;
    PhotoCost cost = header_cost;  // its pixels, deep ones twice, from the header
    // Called on a converting thread each time a photo has been converted or has failed, with
    // how many have so far. Calls come one at a time, counting up; each must be quick (the
    // other threads wait for it) and must not throw.
    std::function<void(std::size_t finished)> photo_finished;
    // Called on a converting thread as the batch's work gets done, with the share of it done
    // so far: each photo weighs its cost (or 1 when the batch reads none), and counts as far as
    // its rows (or a HEIC grid's tiles) are decoded until it is converted or has failed. Calls
    // come one at a time, rising, at least every thousandth of the work, and the last, once
    // every photo is done, with exactly 1; each must be quick and must not throw.
    std::function<void(double done)> work_done;
    // Once this reads true no further photo starts, and those converting stop between rows or
    // tiles with nothing written; each photo not written then ends with the failure NOT_STARTED.
    const std::atomic<bool>* stop = nullptr;
};

// Converts each photo into `folder`, which must exist, several at once, the costliest first,
// with the outcome of converting them one after another in their order. A photo fails alone, and is not written
// when its output would replace one of the selected photos or a copy that this batch made from
// another photo of the same stem; an output left by an earlier batch is replaced. Returns one
// outcome per photo, in the photos' order; `load`, when given, receives the batch's peak.
std::vector<PhotoOutcome> run_batch(const std::vector<std::filesystem::path>& photos,
                                    const std::filesystem::path& folder, int max_dimension,
                                    const BatchSettings& settings = {}, BatchLoad* load = nullptr);
