// Text crossing between Qt and the rest of the program: UTF-8 constants, and paths, which
// pass as UTF-16 so that no name goes through an 8-bit code page.
#pragma once

#include <QString>

#include <filesystem>
#include <string_view>

inline QString text_of(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::filesystem::path to_path(const QString& text) { return std::filesystem::path(text.toStdU16String()); }

inline QString to_text(const std::filesystem::path& path) { return QString::fromStdU16String(path.u16string()); }
