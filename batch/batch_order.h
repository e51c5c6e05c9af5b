// Which photos of a batch must wait for which. Photos run side by side, yet a batch must end
// exactly as if they ran one after another: a photo whose input or output may be the same file
// as an earlier photo's input or output waits until that photo is done. All others touch
// different files, so their order cannot show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// What two file names have in common when a case-insensitive disk may take them for one file:
// ASCII letters in lower case, and each run of other characters as one mark, so that case in
// other scripts never hides a match (a few needless matches only cost a little parallelism).
std::string name_key(const std::filesystem::path& name);

// For each photo, the earlier photos it must wait for: those whose output may be its input or
// output, and those whose input may be its output. `outputs` holds each photo's output path.
std::vector<std::vector<std::size_t>> photos_to_wait_for(const std::vector<std::filesystem::path>& photos,
                                                         const std::vector<std::filesystem::path>& outputs);

// The order photos start in: the costliest first, so that no large or slow photo is left to run
// alone at the end of a batch, those of equal cost in their own order, and each photo after the
// photos it waits for (`waits`, as photos_to_wait_for gives them), which keeps every rule that
// an earlier photo wins.
std::vector<std::size_t> start_order(const std::vector<std::int64_t>& costs,
                                     const std::vector<std::vector<std::size_t>>& waits);
