// The encoder keeps libjpeg's coefficient arrays in buffers of its own. Whatever it stores
// there must come back block for block: the file must be the one libjpeg writes with its own
// memory and the same settings.
#include "imaging/jpeg/jpeg_block_store.h"
#include "imaging/jpeg/jpeg_encode.h"
#include "imaging/work/pixel_buffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

// The same settings as the encoder, through libjpeg alone.
std::string libjpeg_alone(const std::vector<std::uint8_t>& rgb, int width, int height, int quality, int dpi)
{
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* data = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &data, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.optimize_coding = TRUE;
    cinfo.write_JFIF_header = TRUE;
    cinfo.density_unit = 1;
    cinfo.X_density = cinfo.Y_density = static_cast<UINT16>(dpi);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row[1] = {const_cast<JSAMPLE*>(rgb.data() + cinfo.next_scanline * static_cast<std::size_t>(width) * 3)};
        jpeg_write_scanlines(&cinfo, row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::free(data);
    return bytes;
}

TEST(JpegEncode, WritesTheFileLibjpegWritesWithItsOwnMemory)
{
    // One block, blocks cut at the right and bottom edges, a typical web size and a sliver.
    const struct {
        int width, height;
    } sizes[] = {{1, 1}, {17, 9}, {900, 1200}, {1201, 3}};
    std::uint32_t seed = 12345;
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(s.width) * s.height * 3);
        // Smooth gradients with noise on top, so every block has coefficients of its own.
        for (std::size_t i = 0; i < rgb.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            rgb[i] = static_cast<std::uint8_t>((i / 3 % static_cast<std::size_t>(s.width)) * 7 + (i % 3) * 50 + (seed >> 28));
        }
        // Twice, so that the second encode runs on buffers the first one handed back.
        for (int pass = 0; pass < 2; ++pass) {
            std::ostringstream out;
            imaging::encode_jpeg(out, rgb.data(), s.width, s.height, 85, 72);
            const std::string expected = libjpeg_alone(rgb, s.width, s.height, 85, 72);
            // Not EXPECT_EQ: a failure would print both files.
            EXPECT_TRUE(out.str() == expected)
                << "pass " << pass << ": " << out.str().size() << " bytes, libjpeg alone " << expected.size();
        }
    }
}

// Wherever a buffer starts, the blocks laid out in it start on the boundary libjpeg's SIMD code
// expects and end inside it: every start within one alignment's span of bytes is tried.
TEST(JpegBlockStore, LaysBlocksOutAlignedWithinTheirBufferWhereverItStarts)
{
    const std::size_t bytes = 3 * sizeof(JBLOCK);
    std::vector<std::uint8_t> memory(imaging::block_buffer_size(bytes) + imaging::BLOCK_ALIGNMENT);
    for (std::size_t start = 0; start < imaging::BLOCK_ALIGNMENT; ++start) {
        std::uint8_t* buffer = memory.data() + start;
        const std::uint8_t* first = imaging::first_block(buffer);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % imaging::BLOCK_ALIGNMENT, 0u) << "start " << start;
        EXPECT_GE(first, buffer) << "start " << start;
        EXPECT_LE(first + bytes, buffer + imaging::block_buffer_size(bytes)) << "start " << start;
    }
}

// Memory that starts `skew` bytes past a 64-byte boundary, as an allocator may hand it out. Each
// block has a spare alignment's span past the bytes asked for, so that a row laid out beyond
// them fails the check below rather than the process.
class SkewedMemory {
public:
    explicit SkewedMemory(std::size_t skew) : skew_(skew) {}
    SkewedMemory(const SkewedMemory&) = delete;
    SkewedMemory& operator=(const SkewedMemory&) = delete;
    ~SkewedMemory()
    {
        for (const Taken& t : taken_) ::operator delete(t.start - skew_, ALIGNMENT);
    }
    std::uint8_t* take(std::size_t size)
    {
        auto* start =
            static_cast<std::uint8_t*>(::operator new(skew_ + size + static_cast<std::size_t>(ALIGNMENT), ALIGNMENT)) + skew_;
        taken_.push_back({start, size});
        return start;
    }
    bool holds(const void* p, std::size_t size) const
    {
        const auto* begin = static_cast<const std::uint8_t*>(p);
        return std::any_of(taken_.begin(), taken_.end(), [&](const Taken& t) {
            return begin >= t.start && size <= t.size && begin - t.start <= static_cast<std::ptrdiff_t>(t.size - size);
        });
    }

private:
    static constexpr std::align_val_t ALIGNMENT{64};
    struct Taken {
        std::uint8_t* start;
        std::size_t size;
    };
    std::size_t skew_;
    std::vector<Taken> taken_;
};

// Through libjpeg's memory manager, as the encoder asks: every row of every array on a 32-byte
// boundary at least (libjpeg's own allocator's) and inside the `memory` the store took when
// given, zeroed when asked, and no two arrays sharing a byte.
void expect_aligned_separate_rows(imaging::JpegBlockStore& store, const SkewedMemory* memory)
{
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    store.attach(&cinfo);
    const auto common = reinterpret_cast<j_common_ptr>(&cinfo);

    struct Shape {
        JDIMENSION blocks_per_row, rows;
        boolean pre_zero;
        jvirt_barray_ptr array;
    };
    std::vector<Shape> shapes = {{1, 1, TRUE, nullptr}, {3, 7, FALSE, nullptr}, {17, 5, TRUE, nullptr}, {150, 40, TRUE, nullptr}};
    for (Shape& s : shapes)
        s.array = cinfo.mem->request_virt_barray(common, JPOOL_IMAGE, s.pre_zero, s.blocks_per_row, s.rows, s.rows);
    cinfo.mem->realize_virt_arrays(common);

    for (std::size_t k = 0; k < shapes.size(); ++k) {
        const Shape& s = shapes[k];
        SCOPED_TRACE("array " + std::to_string(k));
        JBLOCKARRAY rows = cinfo.mem->access_virt_barray(common, s.array, 0, s.rows, TRUE);
        const std::size_t row_bytes = s.blocks_per_row * sizeof(JBLOCK);
        for (JDIMENSION r = 0; r < s.rows; ++r) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(rows[r]) % 32, 0u) << "row " << r;
            if (memory && !memory->holds(rows[r], row_bytes)) {
                ADD_FAILURE() << "row " << r << " lies outside the memory the store took";
                continue;
            }
            if (s.pre_zero) {
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(rows[r]);
                EXPECT_TRUE(std::all_of(bytes, bytes + row_bytes, [](std::uint8_t b) { return b == 0; })) << "row " << r;
            }
            std::memset(rows[r], static_cast<int>(k + 1), row_bytes);
        }
    }
    for (std::size_t k = 0; k < shapes.size(); ++k) {
        const Shape& s = shapes[k];
        JBLOCKARRAY rows = cinfo.mem->access_virt_barray(common, s.array, 0, s.rows, FALSE);
        for (JDIMENSION r = 0; r < s.rows; ++r) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(rows[r]);
            EXPECT_TRUE(std::all_of(bytes, bytes + s.blocks_per_row * sizeof(JBLOCK),
                                    [k](std::uint8_t b) { return b == k + 1; }))
                << "array " << k << " row " << r << " was written over";
        }
    }
    jpeg_destroy_compress(&cinfo);
}

TEST(JpegBlockStore, ServesAlignedRowsOfSeparateArrays)
{
    {
        SCOPED_TRACE("in the pixel buffers");
        imaging::JpegBlockStore store;
        expect_aligned_separate_rows(store, nullptr);
    }
    // Wherever an allocator starts its blocks: the sanitizers' start large ones on a 64-byte
    // boundary, a Release build's 16 or 48 bytes past one.
    const std::size_t skews[] = {0, 1, 16, 32, 48, 63};
    for (const std::size_t skew : skews) {
        SCOPED_TRACE("in memory " + std::to_string(skew) + " bytes past a 64-byte boundary");
        SkewedMemory memory(skew);
        imaging::JpegBlockStore store([&](std::size_t size) { return memory.take(size); });
        expect_aligned_separate_rows(store, &memory);
    }
}

// A web copy's coefficients fit in the buffer its reduced pixels were handed back in just before
// the encoder asks: a buffer of fresh pages costs a page fault every 4 KB, a fifth of a photo's
// time when a batch starts.
TEST(JpegBlockStore, TakesTheBufferTheWebCopysPixelsWereHandedBackIn)
{
    const struct {
        int width, height;
    } sizes[] = {{1200, 900}, {900, 1200}, {1199, 899}, {480, 360}, {2048, 1536}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        const std::size_t pixel_bytes = static_cast<std::size_t>(s.width) * s.height * 3;
        imaging::drop_kept_buffers();
        std::vector<std::uint8_t> pixels = imaging::take_buffer(pixel_bytes);
        const std::uint8_t* handed_back = pixels.data();
        imaging::give_back(std::move(pixels));

        imaging::JpegBlockStore store;
        jpeg_compress_struct cinfo{};
        jpeg_error_mgr err{};
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_compress(&cinfo);
        store.attach(&cinfo);
        unsigned char* data = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&cinfo, &data, &size);
        cinfo.image_width = static_cast<JDIMENSION>(s.width);
        cinfo.image_height = static_cast<JDIMENSION>(s.height);
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&cinfo);  // as the encoder: 4:2:0, optimised tables
        cinfo.optimize_coding = TRUE;
        jpeg_start_compress(&cinfo, TRUE);  // which lays out the coefficient arrays

        std::vector<std::uint8_t> next = imaging::take_buffer(pixel_bytes);
        EXPECT_NE(next.data(), handed_back) << "the encoder's blocks went to fresh memory";
        imaging::give_back(std::move(next));
        jpeg_destroy_compress(&cinfo);
        std::free(data);
    }
    imaging::drop_kept_buffers();
}

}  // namespace
