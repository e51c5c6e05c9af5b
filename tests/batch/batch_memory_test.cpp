// What a batch leaves held once it is over: the buffers and decoders it kept for the next photo
// go, and so does what the allocator kept of what the conversions freed. Linux only (it reads the
// process's resident memory); under a sanitizer, whose allocator keeps freed memory on purpose,
// the live heap is measured instead, which still shows anything kept.
#include "batch/batch.h"

#include "fixtures.h"
#include "support/process_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' own count of the heap in use (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define KESTROVA_SANITIZED 1
#endif

namespace {

namespace fs = std::filesystem;

long held_kb()
{
#ifdef KESTROVA_SANITIZED
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    return current_rss_kb();
#endif
}

TEST(BatchMemory, AfterABatchLittleMoreIsHeldThanBefore)
{
    fixtures::ScratchDir dir;
    fs::create_directory(dir / "out");
    // Photos kept at their size, so that each conversion holds buffers of about 23 MB, which
    // are kept for the next photo (up to 96 MB of them) unless the batch drops them.
    std::vector<fs::path> photos;
    const vips::VImage picture = fixtures::flat_image(3000, 2600, {90, 140, 200});
    for (int i = 0; i < 8; ++i) {
        photos.push_back(dir / ("p" + std::to_string(i) + ".jpg"));
        picture.jpegsave(fixtures::utf8(photos.back()).c_str());
    }
    // A first batch of a small photo leaves the program as a user who has used it once finds it
    // (libraries loaded, threads' arenas made).
    fixtures::flat_image(200, 100, {90, 140, 200}).jpegsave(fixtures::utf8(dir / "small.jpg").c_str());
    run_batch({dir / "small.jpg"}, dir / "out", 3000);
    const long before = held_kb();
    for (const PhotoOutcome& outcome : run_batch(photos, dir / "out", 3000)) EXPECT_TRUE(outcome.written()) << outcome.failure;
    const long after = held_kb();
    EXPECT_LE(after, before + 80 * 1024) << "before " << before / 1024 << " MB, after " << after / 1024 << " MB";
}

}  // namespace
