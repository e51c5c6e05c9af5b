// Writing a file so that it appears whole or not at all: the content goes to a temporary
// file beside the target, which replaces the target only once it is complete.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>

namespace imaging {

// Calls `write` with a stream on the temporary file, then renames it over `target`.
// On any failure the temporary file is removed, `target` is left as it was, and a
// std::runtime_error naming the cause is thrown.
void write_file_replacing(const std::filesystem::path& target, const std::function<void(std::ostream&)>& write);

}  // namespace imaging
