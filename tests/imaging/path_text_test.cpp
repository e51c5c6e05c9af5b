// Paths as UTF-8 text: names of any script survive the trip to the file system and back, on
// systems whose paths are wide strings as on those whose paths are bytes.
#include "imaging/common/path_text.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(PathText, NamesOfAnyScriptComeBackFromTheFileSystemAsTheSameUtf8)
{
    struct Case {
        fs::path name;
        const char* utf8;  // spelt out byte by byte, apart from the compiler's own conversion
    };
    for (const auto& [name, utf8] : {
             Case{"plain.jpg", "plain.jpg"},
             Case{fs::path(u8"été.jpg"), "\xc3\xa9t\xc3\xa9.jpg"},
             Case{fs::path(u8"фото.jpg"), "\xd1\x84\xd0\xbe\xd1\x82\xd0\xbe.jpg"},
             Case{fs::path(u8"写真.heic"), "\xe5\x86\x99\xe7\x9c\x9f.heic"},
             Case{fs::path(u8"📷 1.png"), "\xf0\x9f\x93\xb7 1.png"},  // beyond 16 bits: a surrogate pair on Windows
         }) {
        SCOPED_TRACE(utf8);
        EXPECT_EQ(imaging::utf8(name), utf8);
        fixtures::ScratchDir dir;
        std::ofstream(dir / name) << "x";
        const std::vector<fs::path> entries = dir.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(imaging::utf8(entries[0]), utf8);
        EXPECT_EQ(fixtures::read_bytes(dir / fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8)))),
                  std::vector<std::uint8_t>{'x'});
    }
}

}  // namespace
