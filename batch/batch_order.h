// Which photos of a batch must wait for which. Photos run side by side, yet a batch must end
// exactly as if they ran one after another: a photo whose input or output may be the same file
// as an earlier photo's input or output waits until that photo is done. All others touch
// different files, so their order cannot show.
#pragma once

#include <cstddef>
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
