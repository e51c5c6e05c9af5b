// Writing a file so that it appears whole or not at all, and leaving nothing behind when the
// process dies meanwhile. On Linux the content goes to an unnamed file in the target's folder,
// which gets its name only once it is complete; elsewhere, and where the file system cannot make
// unnamed files, to a hidden temporary file beside the target, held by its writer (a lock on
// Linux; on Windows its open handle refuses deletion) and renamed over the target at the end.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

namespace imaging {

// Calls `write` with a stream on the new file, then puts it in place of `target`.
// On any failure the temporary file is removed, `target` is left as it was, and a
// std::runtime_error naming the cause is thrown.
void write_file_replacing(const std::filesystem::path& target, const std::function<void(std::ostream&)>& write);

// Whether `name` is one of the temporary files write_file_replacing makes for a target whose
// name ends in `target_suffix` (".<target name>.<16 hex digits>.part").
bool is_temporary_name(const std::string& name, const std::string& target_suffix);

// Removes from `folder` (not below it) the temporary files that a writer killed before it
// finished left there: those named as above that no live writer holds. Any other file stays;
// failures are ignored, as the files do no harm but take space.
void remove_abandoned_temporaries(const std::filesystem::path& folder, const std::string& target_suffix) noexcept;

}  // namespace imaging
