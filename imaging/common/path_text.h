// A path as UTF-8 text, whatever the platform's native encoding: what libvips takes as a file
// name and what error messages show.
#pragma once

#include <filesystem>
#include <string>

namespace imaging {

inline std::string utf8(const std::filesystem::path& p)
{
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace imaging
