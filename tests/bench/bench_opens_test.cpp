// What the benchmark opens, traced with strace: each input exactly once per run, in the runs of
// each photo alone and in those of the whole batch, whether it converts or fails, so that the
// sizes it prints come from the conversion's own open and not from opening the name again (an
// input that has become a named pipe or a device meanwhile would hang it there). Linux only.
#include "fixtures.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool strace_works()
{
    return std::system("strace -f -qq -o /dev/null true >/dev/null 2>&1") == 0;
}

// How often each of `paths` is opened by name in an strace log: any way to open a name, whether
// it succeeds or not.
std::map<std::string, int> opens_in(const fs::path& log_file, const std::vector<fs::path>& paths)
{
    std::map<std::string, int> opens;
    for (const fs::path& p : paths) opens[p.string()] = 0;
    std::ifstream log(log_file);
    for (std::string line; std::getline(log, line);) {
        // "1234 openat(AT_FDCWD, "/a/b", O_RDONLY|O_CLOEXEC) = 3": the path is the first string.
        const std::size_t call = line.find(" open");
        const std::size_t begin = line.find('"', call);
        if (call == std::string::npos || begin == std::string::npos) continue;
        const std::size_t end = line.find('"', begin + 1);
        if (end == std::string::npos) continue;
        const auto found = opens.find(line.substr(begin + 1, end - begin - 1));
        if (found != opens.end()) ++found->second;
    }
    return opens;
}

std::string size_of(const fs::path& image_file)
{
    const vips::VImage image = fixtures::load(image_file);
    return std::to_string(image.width()) + "x" + std::to_string(image.height());
}

TEST(BenchFileAccess, OpensEachInputOncePerRun)
{
    if (!strace_works()) GTEST_SKIP() << "strace is missing or cannot trace here (scripts/install-deps.sh installs it)";
    fixtures::ScratchDir dir;
    const vips::VImage picture = fixtures::make_image(300, 200, 3, [](int x, int y, int c) { return (x * 3 + y * 5 + c * 70) % 256; });
    // Turned by its EXIF Orientation: the size printed is the stored one, the web copy's upright.
    vips::VImage turned = picture.copy();
    turned.set(VIPS_META_ORIENTATION, 6);
    turned.write_to_file((dir / "turned.jpg").c_str());
    picture.write_to_file((dir / "plain.png").c_str());
    picture.write_to_file((dir / "own.heic").c_str());
    fixtures::write_bytes(dir / "words.jpg", {'n', 'o', ' ', 'p', 'i', 'x', 'e', 'l', 's'});
    const std::vector<fs::path> photos = {dir / "turned.jpg", dir / "plain.png", dir / "own.heic"};
    std::vector<fs::path> inputs = photos;
    inputs.push_back(dir / "words.jpg");

    // LeakSanitizer cannot run under a tracer; the other tests look for leaks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string no_leak_check = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0";
    constexpr int REPEAT = 2;
    for (const bool decode_only : {false, true}) {
        SCOPED_TRACE(decode_only ? "--decode-only" : "converting");
        const fs::path log = dir / "trace.log";
        std::vector<std::string> command = {"strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-e",
                                            "signal=none", "-o", log.string(), KESTROVA_BENCH,
                                            "--repeat", std::to_string(REPEAT)};
        if (decode_only) command.push_back("--decode-only");
        command.push_back("100");
        command.push_back((dir / "out").string());
        for (const fs::path& input : inputs) command.push_back(input.string());
        const ChildResult bench = run_program(command, {no_leak_check});
        ASSERT_EQ(bench.exit_code, 0) << bench.output;

        // A photo that converts runs REPEAT times alone and REPEAT times in the batch; one that
        // fails alone is not run alone again. Decoding only, there is no batch.
        const std::map<std::string, int> opens = opens_in(log, inputs);
        for (const fs::path& photo : photos) EXPECT_EQ(opens.at(photo.string()), decode_only ? REPEAT : 2 * REPEAT) << photo;
        EXPECT_EQ(opens.at((dir / "words.jpg").string()), decode_only ? 1 : 1 + REPEAT);

        // The sizes printed are still right: the photo's as stored, its web copy's as written.
        for (const fs::path& photo : photos) {
            std::string line = photo.filename().string() + "\t" + size_of(photo);
            line += decode_only ? " decoded\t" : " -> " + size_of(dir / "out" / (photo.stem().string() + "_web.jpg")) + "\t";
            EXPECT_NE(bench.output.find(line), std::string::npos) << "no line \"" << line << "\" in:\n" << bench.output;
        }
    }
}

}  // namespace
