// A run in which libvips finds no modules, as on a machine without libheif: HEIC photos fail
// like any unknown file, silently, and other formats still convert.
#include "imaging/startup.h"
#include "imaging/web_image.h"

#include "fixtures.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

TEST(NoHeifCodec, HeicFailsQuietlyAndOtherFormatsStillWork)
{
    REQUIRE_PHOTOS();
    fixtures::ScratchDir dir;
    testing::internal::CaptureStderr();
    std::string failure;
    try {
        resize_for_web(fixtures::photos_dir() / "heic/heic-content-with-jpg-extension.jpg", dir / "a.jpg", 100);
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    EXPECT_TRUE(resize_for_web(fixtures::photos_dir() / "jpeg/greyscale.jpg", dir / "b.jpg", 100));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(failure.rfind("Failed to resize: ", 0), 0u) << failure;
    EXPECT_FALSE(std::filesystem::exists(dir / "a.jpg"));
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // libvips looks for its modules below VIPSHOME; an empty folder leaves the HEIF one out.
    // GLib's setter is portable and takes UTF-8 on every system.
    const fixtures::ScratchDir empty;
    g_setenv("VIPSHOME", fixtures::utf8(empty.path).c_str(), TRUE);
    testing::internal::CaptureStderr();
    enable_heif();
    const std::string startup_output = testing::internal::GetCapturedStderr();
    if (!startup_output.empty()) {
        std::fprintf(stdout, "start-up printed: %s\n", startup_output.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
