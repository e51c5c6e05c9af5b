// Opening a selected photo: once, without waiting on what is no regular file, with a reason a
// person can read. Needs neither libvips nor Qt, so that it builds for Windows too.
#include "imaging/input/photo_file.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#define read _read
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include "support/process_stats.h"
#endif

namespace {

namespace fs = std::filesystem;
using fixtures::ScratchDir;

std::string refusal_of(const fs::path& path)
{
    try {
        imaging::PhotoFile file(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(opened)";
}

// Every read starts from the beginning, however far the one before went.
TEST(PhotoFile, ReadsTheFileFromItsStartEachTime)
{
    ScratchDir dir;
    fixtures::write_bytes(dir / u8"фото.jpg", {'a', 'b', 'c'});
    const imaging::PhotoFile file(dir / u8"фото.jpg");
    for (int i = 0; i < 2; ++i) {
        char bytes[4] = {};
        ASSERT_EQ(read(file.rewound(), bytes, 4), 3);
        EXPECT_EQ(std::string(bytes), "abc");
    }
}

// And closes what it refused: a descriptor kept for each would run a long batch out of them.
TEST(PhotoFile, RefusesWhatIsNoRegularFileAtOnce)
{
    ScratchDir dir;
#ifdef __linux__
    const int descriptors = open_descriptor_count();
#endif
    fs::create_directory(dir / "folder.jpg");
    EXPECT_EQ(refusal_of(dir / "folder.jpg"), "\"folder.jpg\" is a folder, not a photo file");
    EXPECT_EQ(refusal_of(dir / "missing.jpg"),
              "cannot open \"missing.jpg\": " + std::make_error_code(std::errc::no_such_file_or_directory).message());
#ifndef _WIN32
    // Opening a pipe nobody writes would wait for ever with a plain open.
    ASSERT_EQ(mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
    EXPECT_EQ(refusal_of(dir / "pipe.jpg"), "\"pipe.jpg\" is a named pipe, not a photo file");
    fs::create_symlink(dir / "pipe.jpg", dir / "link.jpg");
    EXPECT_EQ(refusal_of(dir / "link.jpg"), "\"link.jpg\" is a named pipe, not a photo file");
    EXPECT_EQ(refusal_of("/dev/null"), "\"null\" is a device, not a photo file");

    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir / "socket.jpg").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(refusal_of(dir / "socket.jpg"), "\"socket.jpg\" is a socket, not a photo file");
    close(listener);
#endif
#ifdef __linux__
    EXPECT_EQ(open_descriptor_count(), descriptors);
#endif
}

}  // namespace
