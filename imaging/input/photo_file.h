// A selected photo's file, opened exactly once. Every later read of its conversion goes through
// this one descriptor, so the path is never opened again by name: swapping it for a named pipe
// or another file between the check and the decoding changes nothing.
#pragma once

#include <filesystem>

namespace imaging {

class PhotoFile {
public:
    // Opens `path` for reading without waiting (a named pipe or a device returns at once,
    // instead of waiting for a writer), then refuses what the open gave if it is not a regular
    // file. Throws std::runtime_error naming the cause.
    explicit PhotoFile(const std::filesystem::path& path);
    ~PhotoFile();
    PhotoFile(const PhotoFile&) = delete;
    PhotoFile& operator=(const PhotoFile&) = delete;

    // The open file as a C runtime descriptor, set back to its start. It stays owned here; a
    // reader that keeps it duplicates it.
    int rewound() const;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int descriptor_ = -1;
};

}  // namespace imaging
