// Small photos of every kind the conversion reads, written with libvips: the starting corpus
// of the fuzz target, and its warm-up before the first input.
#pragma once

#include <filesystem>
#include <vector>

namespace fuzz_seeds {

// Writes the seeds into `folder` (which must exist) and returns their paths.
// Throws when a required format cannot be written.
std::vector<std::filesystem::path> write_seeds(const std::filesystem::path& folder);

// HEIC layouts that the conversion refuses from their boxes (a grid using a tile twice, a canvas
// beyond its tiles, boxes that disagree with their streams...): each fails at once, and the
// fuzzer varies them around the checks. Kept out of write_seeds, whose seeds all convert.
std::vector<std::filesystem::path> write_refused_seeds(const std::filesystem::path& folder);

// The boxes of every real HEIC in `photos`/heic up to the end of meta (no picture data): the
// layouts phones write, for the fuzzer to vary. Nothing when that folder is not there.
std::vector<std::filesystem::path> write_header_seeds(const std::filesystem::path& folder,
                                                      const std::filesystem::path& photos);

}  // namespace fuzz_seeds
