// A scratch folder for tests, and whole-file reads and writes. Needs neither libvips nor Qt, so
// that the tests of the file writer build for Windows too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace fixtures {

namespace fs = std::filesystem;

// A fresh, empty folder removed again with everything in it.
struct ScratchDir {
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    fs::path path;
    fs::path operator/(const fs::path& name) const { return path / name; }
    std::vector<fs::path> entries() const;
};

std::vector<std::uint8_t> read_bytes(const fs::path& file);
void write_bytes(const fs::path& file, const std::vector<std::uint8_t>& bytes);

}  // namespace fixtures
