// The file writer on its own: the target appears whole or not at all, an earlier file survives
// every failure as it was, no temporary file is left behind, and a failure says why.
#include "imaging/output/output_file.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#ifdef __linux__
#include "support/child_process.h"

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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

// The temporary names a batch may clean up, and names it must leave alone.
TEST(OutputFile, OnlyItsOwnTemporaryNamesCountAsTemporary)
{
    const struct {
        const char* name;
        bool temporary;
    } cases[] = {
        {".photo_web.jpg.0123456789abcdef.part", true},
        {".x_web.jpg.ffffffffffffffff.part", true},
        {"._web.jpg.0123456789abcdef.part", false},       // no name before the suffix
        {"photo_web.jpg.0123456789abcdef.part", false},   // not hidden
        {".photo_web.jpg.0123456789ABCDEF.part", false},  // upper-case digits are not its own
        {".photo_web.jpg.0123456789abcde.part", false},   // 15 digits
        {".photo_web.jpg.0123456789abcdef0.part", false}, // 17 digits
        {".photo.jpg.0123456789abcdef.part", false},      // another program's file
        {".photo_web.jpg.0123456789abcdef.partial", false},
        {".photo_web.jpg0123456789abcdef.part", false},
        {".photo_web.jpg.0123456789abcdef.part.jpg", false},
    };
    for (const auto& c : cases) EXPECT_EQ(imaging::is_temporary_name(c.name, "_web.jpg"), c.temporary) << c.name;
}

// Holds `file` the way a live writer does, until the holder is destroyed: on Linux another
// process with the file locked, on Windows an open handle that refuses deletion.
class LiveWriter {
public:
    explicit LiveWriter(const fs::path& file)
    {
#ifdef __linux__
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);  // or the read below would never see the parent's end close
            const int fd = open(file.c_str(), O_RDWR);
            char byte = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &byte, 1);
            (void)!read(release[0], &byte, 1);  // until the parent closes its end
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char byte = 0;
        held_ = read(ready[0], &byte, 1) == 1 && byte == 'y';
        close(ready[0]);
#else
        handle_.open(file, std::ios::binary);
        held_ = static_cast<bool>(handle_);
#endif
    }
    ~LiveWriter()
    {
#ifdef __linux__
        if (release_ >= 0) close(release_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
#endif
    }
    bool held() const { return held_; }

private:
    bool held_ = false;
#ifdef __linux__
    pid_t pid_ = -1;
    int release_ = -1;
#else
    std::ifstream handle_;
#endif
};

TEST(OutputFile, CleaningRemovesAbandonedTemporariesAndNothingElse)
{
    ScratchDir dir;
    const std::vector<std::uint8_t> half = {0xff, 0xd8, 0xff};
    const fs::path abandoned = ".a_web.jpg.0123456789abcdef.part";
    const fs::path held = ".b_web.jpg.fedcba9876543210.part";
    const std::vector<fs::path> others = {"a_web.jpg", ".c.jpg.0123456789abcdef.part",
                                          "c_web.jpg.0123456789abcdef.part", ".d_web.jpg.0123456789abcdef.part.bak"};
    for (const fs::path& name : others) fixtures::write_bytes(dir / name, half);
    fixtures::write_bytes(dir / abandoned, half);
    fixtures::write_bytes(dir / held, half);
    // Folders are never touched, whatever their name; nor is what lies below the folder.
    fs::create_directories(dir / ".e_web.jpg.0123456789abcdef.part");
    fs::create_directories(dir / "sub");
    fixtures::write_bytes(dir / "sub" / abandoned, half);

    LiveWriter writer(dir / held);
    ASSERT_TRUE(writer.held());
    imaging::remove_abandoned_temporaries(dir.path, "_web.jpg");

    std::vector<fs::path> expected = others;
    expected.push_back(held);
    expected.push_back(".e_web.jpg.0123456789abcdef.part");
    expected.push_back("sub");
    std::vector<fs::path> left = dir.entries();
    std::sort(expected.begin(), expected.end());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(fs::exists(dir / "sub" / abandoned));
}

#ifdef __linux__
// A link named like a temporary file is not one: neither it nor what it points to goes.
TEST(OutputFile, CleaningLeavesLinksAlone)
{
    ScratchDir dir;
    fixtures::write_bytes(dir / "photo.jpg", EARLIER);
    fs::create_symlink(dir / "photo.jpg", dir / ".a_web.jpg.0123456789abcdef.part");
    imaging::remove_abandoned_temporaries(dir.path, "_web.jpg");
    EXPECT_EQ(dir.entries(), (std::vector<fs::path>{".a_web.jpg.0123456789abcdef.part", "photo.jpg"}));
}

// A process killed while it writes (power loss, a crash) leaves no file behind, and the earlier
// copy as it was.
TEST(OutputFile, AWriterKilledMidwayLeavesNothingBehind)
{
    ScratchDir dir;
    fixtures::write_bytes(dir / "photo_web.jpg", EARLIER);
    const ChildResult child = run_test_in_child("OutputFile.DISABLED_KilledWriterChild",
                                                {"KESTROVA_OUTPUT_DIR=" + dir.path.string()});
    ASSERT_EQ(child.signal, SIGKILL) << child.output;
    EXPECT_EQ(dir.entries(), std::vector<fs::path>{"photo_web.jpg"});
    EXPECT_EQ(fixtures::read_bytes(dir / "photo_web.jpg"), EARLIER);
}

TEST(OutputFile, DISABLED_KilledWriterChild)
{
    if (!in_child()) GTEST_SKIP() << "runs as the child of AWriterKilledMidwayLeavesNothingBehind";
    const fs::path target = fs::path(std::getenv("KESTROVA_OUTPUT_DIR")) / "photo_web.jpg";
    imaging::write_file_replacing(target, [](std::ostream& out) {
        out << std::string(300000, 'x');
        out.flush();
        std::raise(SIGKILL);
    });
}
#endif

}  // namespace
