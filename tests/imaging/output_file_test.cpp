// The file writer on its own: the target appears whole or not at all, an earlier file survives
// every failure as it was, no temporary file is left behind, and a failure says why.
#include "imaging/output_file.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using fixtures::ScratchDir;

const std::vector<std::uint8_t> EARLIER = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};

std::function<void(std::ostream&)> writes(const std::string& text)
{
    return [text](std::ostream& out) { out << text; };
}

std::string failure_of(const fs::path& target, const std::function<void(std::ostream&)>& write)
{
    try {
        imaging::write_file_replacing(target, write);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no failure)";
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(OutputFile, ReplacesAnEarlierFileWithTheWholeNewContent)
{
    ScratchDir dir;
    fixtures::write_bytes(dir / "photo_web.jpg", EARLIER);
    const std::string content(100000, 'x');
    imaging::write_file_replacing(dir / "photo_web.jpg", writes(content));
    EXPECT_EQ(fixtures::read_bytes(dir / "photo_web.jpg"), bytes_of(content));
    EXPECT_EQ(dir.entries(), std::vector<fs::path>{"photo_web.jpg"});
}

// Whatever goes wrong while writing, the earlier file is kept and the half-written one removed.
TEST(OutputFile, AFailedWriteKeepsTheEarlierFileAndLeavesNoTemporaryFile)
{
    struct Case {
        const char* what;
        std::function<void(std::ostream&)> write;
        std::string message_start;
    };
    const std::vector<Case> cases = {
        {"the encoder throws",
         [](std::ostream& out) {
             out << "half a JPEG";
             throw std::runtime_error("the encoder gave up");
         },
         "the encoder gave up"},
        {"the stream fails",
         [](std::ostream& out) {
             out << "half a JPEG";
             out.setstate(std::ios::badbit);
         },
         "cannot write \"photo_web.jpg\": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        fixtures::write_bytes(dir / "photo_web.jpg", EARLIER);
        EXPECT_EQ(failure_of(dir / "photo_web.jpg", c.write).rfind(c.message_start, 0), 0u);
        EXPECT_EQ(fixtures::read_bytes(dir / "photo_web.jpg"), EARLIER);
        EXPECT_EQ(dir.entries(), std::vector<fs::path>{"photo_web.jpg"});
    }
}

// The folder's name comes back as UTF-8 and the system's reason in fixed English, whatever the
// platform's own encodings.
TEST(OutputFile, AMissingFolderIsNamedInUtf8)
{
    ScratchDir dir;
    const std::string name_utf8 = "\xd1\x84\xd0\xbe\xd1\x82\xd0\xbe \xe5\x86\x99\xe7\x9c\x9f \xf0\x9f\x93\xb7";
    const std::string message = failure_of(dir / fs::path(u8"фото 写真 📷") / "photo_web.jpg", writes("new"));
    EXPECT_EQ(message.rfind("cannot create a file in \"", 0), 0u) << message;
    EXPECT_TRUE(message.ends_with(name_utf8 + "\": " +
                                  std::make_error_code(std::errc::no_such_file_or_directory).message()))
        << message;
    EXPECT_TRUE(dir.entries().empty());
}

// Windows refuses to replace a file that another program holds open (a viewer, the preview pane,
// a virus scanner) or that is read-only. The photo then fails with the reason, and the earlier
// file stays as it was. Elsewhere both replacements succeed, so there is nothing to check.
void expect_refused(const fs::path& target, const std::string& reason)
{
    EXPECT_EQ(failure_of(target, writes("new")), "cannot replace \"photo_web.jpg\": " + reason);
    EXPECT_EQ(fixtures::read_bytes(target), EARLIER);
}

TEST(OutputFile, AnEarlierFileOpenInAnotherProgramIsKeptWithTheReason)
{
#ifndef _WIN32
    GTEST_SKIP() << "only Windows refuses to replace a file that is open";
#endif
    ScratchDir dir;
    fixtures::write_bytes(dir / "photo_web.jpg", EARLIER);
    {
        std::ifstream viewer(dir / "photo_web.jpg", std::ios::binary);
        ASSERT_TRUE(viewer);
        expect_refused(dir / "photo_web.jpg", "the file is open in another program");
    }
    EXPECT_EQ(dir.entries(), std::vector<fs::path>{"photo_web.jpg"});
}

TEST(OutputFile, AReadOnlyEarlierFileIsKeptWithTheReason)
{
#ifndef _WIN32
    GTEST_SKIP() << "only Windows refuses to replace a read-only file in a writable folder";
#endif
    ScratchDir dir;
    fixtures::write_bytes(dir / "photo_web.jpg", EARLIER);
    fs::permissions(dir / "photo_web.jpg", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    expect_refused(dir / "photo_web.jpg", "the file is read-only");
    EXPECT_EQ(dir.entries(), std::vector<fs::path>{"photo_web.jpg"});
}

}  // namespace
