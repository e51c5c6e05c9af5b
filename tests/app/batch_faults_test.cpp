// The batch when the disk does not cooperate, when it is large, and what it touches on disk:
// faults while writing each fail only their photo, and a batch opens nothing but the selected
// photos and the output folder. Linux only (resource limits, named pipes, strace).

// Before any Qt header: GLib's headers use a name that Qt defines as a macro.
#include <vips/vips8>

#include "batch_window.h"
#include "photo_files.h"
#include "support/child_process.h"

#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using testing::HasSubstr;
using testing::StartsWith;

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Faults while writing.

TEST_F(BatchWindow, FullFileSystemFailsOnlyThePhotoThatDoesNotFit)
{
    // The file size limit and the ignored signal belong to the whole process: a child of its own.
    const ChildResult child = run_test_in_child("BatchWindow.DISABLED_FullFileSystemChild");
    EXPECT_EQ(child.exit_code, 0) << child.output;
}

TEST_F(BatchWindow, DISABLED_FullFileSystemChild)
{
    if (!in_child()) GTEST_SKIP() << "runs as the child of FullFileSystemFailsOnlyThePhotoThatDoesNotFit";
    write_photo(path("small-1.jpg"), 30, 20);
    write_noisy_photo(path("large.png"), 400, 300);  // its web copy is some 100 KB
    write_photo(path("small-2.png"), 30, 20);
    const QString out = path("out");
    write_not_a_photo(out + "/large_web.jpg");  // from an earlier batch
    const QByteArray earlier = file_bytes(out + "/large_web.jpg");
    app.selected_files = {path("small-1.jpg"), path("large.png"), path("small-2.png")};
    app.output_var = out;

    // Writing past 32 KB fails with EFBIG, as on a full disk, instead of killing the process.
    ASSERT_NE(std::signal(SIGXFSZ, SIG_IGN), SIG_ERR);
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
    rlimit limited = original;
    limited.rlim_cur = 32 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::vector<SeenBox> boxes = press_resize();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &original), 0);

    ASSERT_EQ(boxes.size(), 2u);
    const QStringList lines = error_lines(boxes);
    ASSERT_EQ(lines.size(), 1) << boxes.front();
    EXPECT_THAT(lines[0].toStdString(), StartsWith("large.png: Failed to resize: "));
    EXPECT_THAT(lines[0].toStdString(), HasSubstr(std::strerror(EFBIG)));
    EXPECT_EQ(boxes[1], done(2, out));
    EXPECT_EQ(entries_of(out), QStringList({"large_web.jpg", "small-1_web.jpg", "small-2_web.jpg"}));
    EXPECT_EQ(file_bytes(out + "/large_web.jpg"), earlier);
    EXPECT_EQ(image_size(out + "/small-2_web.jpg"), QSize(30, 20));
}

TEST_F(BatchWindow, OutputPathThatIsAFolderFailsThatPhotoAndLeavesTheFolderAlone)
{
    write_photo(path("one.jpg"), 30, 20);
    write_photo(path("two.png"), 30, 20);
    write_photo(path("three.jpg"), 30, 20);
    const QString out = path("out");
    write_not_a_photo(out + "/two_web.jpg/inside.txt");
    const QByteArray inside = file_bytes(out + "/two_web.jpg/inside.txt");
    app.selected_files = {path("one.jpg"), path("two.png"), path("three.jpg")};
    app.output_var = out;

    const std::vector<SeenBox> boxes = press_resize();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(error_lines(boxes), QStringList({QStringLiteral("two.png: Failed to resize: cannot replace "
                                                              "\"two_web.jpg\": %1")
                                                   .arg(QString::fromLocal8Bit(std::strerror(EISDIR)))}));
    EXPECT_EQ(boxes[1], done(2, out));
    EXPECT_EQ(entries_of(out), QStringList({"one_web.jpg", "three_web.jpg", "two_web.jpg"}));
    EXPECT_EQ(entries_of(out + "/two_web.jpg"), QStringList({"inside.txt"}));
    EXPECT_EQ(file_bytes(out + "/two_web.jpg/inside.txt"), inside);
}

// ---------------------------------------------------------------------------------------------
// A large batch.

TEST_F(BatchWindow, AThousandPhotosAreCountedCappedAndEachWrittenRight)
{
    // Sizes whose reduction to 10 px is exact in binary, so each expected size is certain.
    struct Shape {
        int width, height, out_width, out_height;
    };
    const Shape shapes[] = {{20, 12, 10, 6}, {40, 12, 10, 3}, {16, 12, 10, 7}, {8, 6, 8, 6}, {12, 20, 6, 10}};
    const auto colour = [](int i) { return QColor(i % 256, (i * 7) % 256, 255 - (i * 3) % 256); };
    const auto failing = [](int i) { return i % 100 == 37; };

    QStringList expected_outputs, failing_names;
    for (int i = 0; i < 1000; ++i) {
        const QString name = QStringLiteral("photo-%1.%2").arg(i, 4, 10, QChar('0')).arg(i % 2 ? "png" : "jpg");
        if (failing(i)) {
            write_not_a_photo(path(name));
            failing_names << name;
        } else {
            const Shape& s = shapes[i % 5];
            write_photo(path(name), s.width, s.height, colour(i));
            expected_outputs << QFileInfo(name).completeBaseName() + "_web.jpg";
        }
        app.selected_files << path(name);
    }
    app.size_var = QStringLiteral("Custom");
    app.custom_var = QStringLiteral("10");
    const QString out = path("out");
    app.output_var = out;

    const std::vector<SeenBox> boxes = press_resize();

    ASSERT_EQ(boxes.size(), 2u);
    QStringList lines = error_lines(boxes);
    ASSERT_EQ(lines.size(), 6) << boxes.front();
    EXPECT_EQ(lines.takeLast(), "...");
    for (int i = 0; i < 5; ++i)
        EXPECT_THAT(lines[i].toStdString(), StartsWith(failing_names[i].toStdString() + ": Failed to resize: "));
    EXPECT_EQ(boxes[1], done(990, out));

    ASSERT_EQ(entries_of(out), expected_outputs);
    for (int i = 0; i < 1000; ++i) {
        if (failing(i)) continue;
        SCOPED_TRACE(i);
        const QString file = out + QStringLiteral("/photo-%1_web.jpg").arg(i, 4, 10, QChar('0'));
        const Shape& s = shapes[i % 5];
        ASSERT_EQ(image_size(file), QSize(s.out_width, s.out_height));
        const QColor got = centre_colour(file), want = colour(i);
        EXPECT_NEAR(got.red(), want.red(), 12);
        EXPECT_NEAR(got.green(), want.green(), 12);
        EXPECT_NEAR(got.blue(), want.blue(), 12);
    }
}

// ---------------------------------------------------------------------------------------------
// What a batch opens, traced with strace between two markers the child touches.

constexpr const char* TRACE_BEGINS = "/nonexistent/kestrova-trace-begins";
constexpr const char* TRACE_ENDS = "/nonexistent/kestrova-trace-ends";
const char* const TRACED_PHOTOS[] = {"a.jpg", "b.png", "c.heic", "d.webp", "e.tif", "f.gif", "g.jpg"};

bool strace_works()
{
    return std::system("strace -f -qq -o /dev/null true >/dev/null 2>&1") == 0;
}

struct Access {
    std::string syscall;
    std::vector<std::string> paths;
    bool writes;  // creates, changes or removes, or opens for writing
    std::string line;
};

// "1234 openat(AT_FDCWD, "/a/b", O_RDONLY) = 3" gives "openat" and what follows the bracket.
bool split_call(const std::string& line, std::string& name, std::string& rest)
{
    std::size_t at = 0;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    if (at == 0) return false;
    while (at < line.size() && line[at] == ' ') ++at;
    const std::size_t begin = at;
    while (at < line.size() && (std::isalnum(static_cast<unsigned char>(line[at])) || line[at] == '_')) ++at;
    if (at == begin || at >= line.size() || line[at] != '(') return false;
    name = line.substr(begin, at - begin);
    rest = line.substr(at + 1);
    return true;
}

// The quoted strings of a traced call, unescaped as far as plain paths need.
std::vector<std::string> quoted_strings(const std::string& text)
{
    std::vector<std::string> out;
    for (std::size_t at = 0; (at = text.find('"', at)) != std::string::npos;) {
        std::string value;
        for (++at; at < text.size() && text[at] != '"'; ++at) {
            if (text[at] == '\\' && at + 1 < text.size()) ++at;
            value += text[at];
        }
        out.push_back(value);
        ++at;
    }
    return out;
}

// The system calls between the markers that name a path. Only absolute paths are expected
// from this program; a call relative to a descriptor or the working folder is reported as is.
std::vector<Access> traced_accesses(const std::string& log_file, bool& saw_markers, std::vector<std::string>& network)
{
    static const std::set<std::string> network_calls = {"socket", "socketpair", "connect", "bind", "listen",
                                                        "accept", "accept4", "sendto", "sendmsg", "recvfrom",
                                                        "recvmsg", "getsockname", "getpeername", "setsockopt",
                                                        "getsockopt", "shutdown", "sendmmsg", "recvmmsg"};
    static const std::set<std::string> changing = {"mkdir", "mkdirat", "rename", "renameat", "renameat2",
                                                   "unlink", "unlinkat", "rmdir", "link", "linkat", "symlink",
                                                   "symlinkat", "truncate", "chmod", "fchmodat", "chown",
                                                   "fchownat", "lchown", "utimensat", "mknod", "mknodat",
                                                   "creat", "setxattr", "lsetxattr", "removexattr"};
    std::ifstream log(log_file);
    std::vector<Access> accesses;
    bool inside = false;
    saw_markers = false;
    for (std::string line; std::getline(log, line);) {
        if (line.find(TRACE_BEGINS) != std::string::npos) {
            inside = true;
            continue;
        }
        if (line.find(TRACE_ENDS) != std::string::npos) {
            saw_markers = inside;
            break;
        }
        std::string name, rest;
        if (!inside || !split_call(line, name, rest)) continue;
        if (network_calls.count(name)) {
            network.push_back(line);
            continue;
        }
        Access access{name, quoted_strings(rest), changing.count(name) > 0, line};
        if (name.starts_with("open"))
            access.writes = access.writes || rest.find("O_WRONLY") != std::string::npos ||
                            rest.find("O_RDWR") != std::string::npos || rest.find("O_CREAT") != std::string::npos ||
                            rest.find("O_TRUNC") != std::string::npos;
        if (!access.paths.empty()) accesses.push_back(access);
    }
    return accesses;
}

// /proc/<pid>/...: what the process reads about itself (or a thread of it).
bool is_proc_of_a_process(const std::string& path)
{
    if (!path.starts_with("/proc/")) return false;
    std::size_t at = 6;
    const std::size_t digits = at;
    while (at < path.size() && std::isdigit(static_cast<unsigned char>(path[at]))) ++at;
    return at > digits && (at == path.size() || path[at] == '/');
}

bool under(const std::string& path, const std::string& folder)
{
    return path == folder || path.starts_with(folder + "/");
}

// libavcodec is loaded when the first HEIC comes: the dynamic loader reads its cache and the
// shared libraries, and GModule first looks for the two names as files (it loads neither from
// there). Nothing else of a library is read during a batch.
bool decoder_library(const std::string& path, const std::string& syscall)
{
    if (path == "/etc/ld.so.cache") return true;
    if ((path.starts_with("/lib/") || path.starts_with("/usr/lib/")) && path.find(".so") != std::string::npos) return true;
    return (path.starts_with("libavcodec.so.") || path.starts_with("libavutil.so.")) &&
           (syscall == "newfstatat" || syscall == "stat" || syscall == "statx" || syscall == "access" ||
            syscall == "faccessat" || syscall == "faccessat2");
}

TEST(FileAccess, ABatchOpensOnlyTheSelectedPhotosAndTheOutputFolder)
{
    if (!strace_works()) GTEST_SKIP() << "strace is missing or cannot trace here (scripts/install-deps.sh installs it)";
    QTemporaryDir dir;
    const std::string folder = fs::canonical(dir.path().toStdString()).string();
    const std::string log = folder + "/trace.log";
    // LeakSanitizer cannot run under a tracer; the other tests look for leaks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string no_leak_check = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0";
    const ChildResult child = run_test_in_child(
        "FileAccess.DISABLED_BatchChild", {"KESTROVA_TRACE_DIR=" + folder, no_leak_check},
        {"strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=%file,%network", "-e", "signal=none", "-o", log});
    ASSERT_EQ(child.exit_code, 0) << child.output;

    bool saw_markers = false;
    std::vector<std::string> network;
    const std::vector<Access> accesses = traced_accesses(log, saw_markers, network);
    ASSERT_TRUE(saw_markers) << "the trace has no batch in it: " << log;
    {
        // Nor does the process, from its start to its end, open an internet socket.
        std::ifstream whole(log);
        for (std::string line; std::getline(whole, line);)
            EXPECT_EQ(line.find("socket(AF_INET"), std::string::npos) << line;
    }
    EXPECT_THAT(network, testing::IsEmpty()) << "network calls during the batch";

    const std::string output = folder + "/photos/web_resized";
    std::set<std::string> photos;
    for (const char* name : TRACED_PHOTOS) photos.insert(folder + "/photos/" + name);
    // Read only, each for a reason: what the process reads about itself (/proc) and the CPU
    // count (/sys, or where /sys is not mounted the files the C library counts them from), fonts and their configuration for the text of the message boxes, message
    // catalogues for library error texts, and Qt's plugin folders, where it looks for an
    // accessibility plugin when a box opens (the system's and the one beside the program).
    const std::vector<std::string> readable = {
        "/proc/self", "/sys/devices/system/cpu", "/proc/stat", "/proc/cpuinfo",
        "/usr/share/fonts", "/usr/local/share/fonts", "/etc/fonts", "/usr/share/fontconfig", "/var/cache/fontconfig",
        "/usr/share/locale", "/usr/lib/locale",
        QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString(),
        fs::read_symlink("/proc/self/exe").parent_path().string(),
    };
    static const std::set<std::string> metadata_calls = {"stat", "lstat", "newfstatat", "statx", "access",
                                                         "faccessat", "faccessat2", "readlink", "readlinkat"};
    std::set<std::string> touched_photos;
    std::map<std::string, int> opens;  // of each photo
    bool wrote_output = false;
    for (const Access& access : accesses) {
        // A finished output written without a name gets one: its descriptor linked into the folder.
        if (access.syscall == "linkat" && access.paths.size() == 2 && access.paths[0].starts_with("/proc/self/fd/") &&
            under(access.paths[1], output)) {
            wrote_output = true;
            continue;
        }
        for (const std::string& p : access.paths) {
            if (p.empty()) continue;  // a call on a descriptor opened by a call seen here
            // Creating the output folder with its parents looks at each parent first.
            if (output.starts_with(p + "/") && metadata_calls.count(access.syscall)) continue;
            if (under(p, output)) {
                wrote_output = wrote_output || access.writes;
                continue;
            }
            if (photos.count(p)) {
                touched_photos.insert(p);
                if (access.syscall.starts_with("open")) ++opens[p];
                EXPECT_FALSE(access.writes) << "a selected photo was written: " << access.line;
                continue;
            }
            const bool system_read = std::any_of(readable.begin(), readable.end(),
                                                 [&](const std::string& r) { return under(p, r); });
            const bool proc_read = is_proc_of_a_process(p);
            EXPECT_TRUE(!access.writes && (system_read || proc_read || decoder_library(p, access.syscall)))
                << access.line;
        }
    }
    EXPECT_TRUE(wrote_output);
    EXPECT_EQ(touched_photos, photos);
    // Opened twice each: once for the header that orders the batch, and once by its
    // conversion, which reads the file it checked whatever its path names later.
    for (const std::string& photo : photos) EXPECT_EQ(opens[photo], 2) << photo;
}

TEST(FileAccess, DISABLED_BatchChild)
{
    if (!in_child()) GTEST_SKIP() << "runs as the child of ABatchOpensOnlyTheSelectedPhotosAndTheOutputFolder";
    const QString folder = QString::fromLocal8Bit(std::getenv("KESTROVA_TRACE_DIR")) + "/photos";
    QDir().mkpath(folder);
    const auto picture = [](int bands) {
        std::vector<std::uint8_t> pixels(40 * 30 * static_cast<std::size_t>(bands));
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 13);
        return vips::VImage(
            vips_image_new_from_memory_copy(pixels.data(), pixels.size(), 40, 30, bands, VIPS_FORMAT_UCHAR));
    };
    write_photo(folder + "/a.jpg", 40, 30);
    write_photo(folder + "/b.png", 40, 30);
    picture(3).write_to_file((folder + "/c.heic").toUtf8().constData());
    picture(4).write_to_file((folder + "/d.webp").toUtf8().constData());
    picture(3).write_to_file((folder + "/e.tif").toUtf8().constData());
    picture(3).write_to_file((folder + "/f.gif").toUtf8().constData());
    write_not_a_photo(folder + "/g.jpg");

    ShownApp shown;
    KestrovaApp& app = shown.app;
    for (const char* name : TRACED_PHOTOS) app.selected_files << folder + "/" + name;
    // The default folder beside the first photo, created by the batch.
    access(TRACE_BEGINS, F_OK);
    const std::vector<SeenBox> boxes =
        boxes_shown_by([&] { button_with_text(app.root.get(), "Resize Photos")->click(); });
    access(TRACE_ENDS, F_OK);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1], done(6, folder + "/web_resized"));
}

}  // namespace
