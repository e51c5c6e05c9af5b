// libvips' one error text, shared by conversions side by side: a turn that begins beside one
// already inside libvips leaves that one's reason where it is. And the failure lines people read,
// made from the texts libraries really give.
#include "imaging/common/vips_errors.h"

#include <vips/vips.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

TEST(VipsErrorTurn, AReasonSurvivesAnotherTurnBeginning)
{
    std::mutex mutex;
    std::condition_variable changed;
    int step = 0;  // 1: the first wrote its reason; 2: the second began its turn
    const auto wait_for = [&](int wanted) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return step >= wanted; });
    };
    const auto go_to = [&](int next) {
        {
            std::lock_guard lock(mutex);
            step = next;
        }
        changed.notify_all();
    };

    std::string text_after;
    bool first_alone_after = true;
    std::thread first([&] {
        imaging::VipsErrorTurn turn;
        vips_error("first", "%s", "the first photo's reason");
        go_to(1);
        wait_for(2);
        text_after = vips_error_buffer();
        first_alone_after = turn.alone();
        go_to(3);
    });
    std::thread second([&] {
        wait_for(1);
        imaging::VipsErrorTurn turn;
        go_to(2);
        wait_for(3);
    });
    first.join();
    second.join();

    EXPECT_NE(text_after.find("the first photo's reason"), std::string::npos) << text_after;
    // Another turn came in: the text may hold more than the first one's own now.
    EXPECT_FALSE(first_alone_after);
    vips_error_clear();
}

TEST(ReadableCause, LibraryTextsBecomeLinesAPersonCanRead)
{
    const std::string own = "/home/ann/photos/IMG_0001.heic";
    const std::string ends_early = "the file ends before the photo does; it may be incomplete or damaged";
    const struct {
        const char* what;
        std::string text;
        std::string own_file;
        std::string line;
    } cases[] = {
        {"a truncated HEIC: rewind chatter, the own path and libheif's code go",
         own + ": bad seek to 3658\nheif: Invalid input: Unexpected end of file: Extent in iloc box references data "
               "outside of file bounds (points to file position 1648);  (2.100)\n",
         own,
         ends_early + " (heif: Invalid input: Unexpected end of file: Extent in iloc box references data outside of "
                      "file bounds (points to file position 1648))"},
        {"two rewinds before the cause",
         own + ": bad seek to 1630498\n" + own + ": bad seek to 34043\nheif: Invalid input: Unexpected end of file: x;  (2.100)\n",
         own, ends_early + " (heif: Invalid input: Unexpected end of file: x)"},
        {"a truncated JPEG through libjpeg", "Premature end of JPEG file", "", ends_early + " (Premature end of JPEG file)"},
        {"the same line twice", "VipsJpeg: Premature end of input file\nVipsJpeg: Premature end of input file\n", own,
         ends_early + " (VipsJpeg: Premature end of input file)"},
        {"a damaged PNG", "vipspng: libpng read error\n", own,
         "the file is damaged or ends before the photo does (vipspng: libpng read error)"},
        {"a HEIF kind without a decoder", "heif: Unsupported feature: Unsupported codec (4.3000)\n", own,
         "a kind of HEIF photo this program cannot read (heif: Unsupported feature: Unsupported codec)"},
        {"another conversion's line", "/home/ann/other.heic: bad seek to 12\n/home/ann/other.png: broken\nVipsJpeg: x\n", own,
         "VipsJpeg: x"},
        {"plain words stay as they are",
         "\"notes.jpg\" is not a photo format this program reads (JPEG, PNG, HEIF, WebP, TIFF or GIF)", "",
         "\"notes.jpg\" is not a photo format this program reads (JPEG, PNG, HEIF, WebP, TIFF or GIF)"},
        {"without the own file, paths stay", "/a/b.jpg: something odd\n", "", "/a/b.jpg: something odd"},
        {"nothing at all", "\n\n", own, "unknown error"},
    };
    for (const auto& c : cases) EXPECT_EQ(imaging::readable_cause(c.text, c.own_file), c.line) << c.what;
}

}  // namespace
