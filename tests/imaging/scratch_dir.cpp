#include "scratch_dir.h"

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

namespace fixtures {

ScratchDir::ScratchDir()
{
    std::random_device rd;
    path = fs::temp_directory_path() / ("kestrova-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
}

ScratchDir::~ScratchDir()
{
    // Tests may leave folders unreadable and files read-only; Windows removes neither a
    // read-only file nor anything in an unreadable folder.
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (!it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path, ec);
}

std::vector<fs::path> ScratchDir::entries() const
{
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename());
    return out;
}

std::vector<std::uint8_t> read_bytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& file, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace fixtures
