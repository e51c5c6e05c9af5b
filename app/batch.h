// One batch of photos into one folder, apart from any window: the output names, the refusals
// that keep a batch from replacing what it must not, the conversions in order, and what became
// of each photo. The window and the benchmark both run their batches through here.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// `folder` / "<stem>_web.jpg", the stem being the photo's name up to its last dot
// (photo.tar.gz gives photo.tar; a name whose only dot leads it, like ".heic", stays whole).
std::filesystem::path output_path_for(const std::filesystem::path& folder, const std::filesystem::path& photo);

struct PhotoOutcome {
    std::filesystem::path input;
    std::filesystem::path output;
    std::string failure;  // why it was not written, as UTF-8 text; empty when it was written
    bool written() const { return failure.empty(); }
};

// The conversion of one photo; it throws std::exception with the reason on failure.
using PhotoConverter = std::function<void(const std::filesystem::path& input, const std::filesystem::path& output,
                                          int max_dimension)>;

void convert_for_web(const std::filesystem::path& input, const std::filesystem::path& output, int max_dimension);

// Converts each photo in order into `folder`, which must exist. A photo fails alone, and
// is not written when its output would replace one of the selected photos or a copy that
// this batch made from another photo of the same stem; an output left by an earlier batch
// is replaced. Returns one outcome per photo, in the photos' order.
std::vector<PhotoOutcome> run_batch(const std::vector<std::filesystem::path>& photos,
                                    const std::filesystem::path& folder, int max_dimension,
                                    const PhotoConverter& convert = convert_for_web);
