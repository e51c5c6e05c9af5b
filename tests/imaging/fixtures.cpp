/*
 * Makes test pictures in memory, writes them out as files and reads files back as pixels that
 * tests can compare.
 */
#include "fixtures.h"

#include "imaging/common/path_text.h"

namespace fixtures {

// Samples are stored row by row with the channels interleaved; a value outside 0 to 255 wraps, so
// 256 becomes 0.
vips::VImage make_image(int width, int height, int bands, const std::function<int(int, int, int)>& value)
{
    std::vector<std::uint8_t> data(static_cast<std::size_t>(width) * height * bands);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < bands; ++c)
                data[(static_cast<std::size_t>(y) * width + x) * bands + c] = static_cast<std::uint8_t>(value(x, y, c));
    // The image takes its own copy of the pixels.
    return vips::VImage(vips_image_new_from_memory_copy(data.data(), data.size(), width, height, bands, VIPS_FORMAT_UCHAR));
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // polynomial is mixed in without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void write_flat_png(const fs::path& file, int width, int height)
{
    fs::create_directories(file.parent_path());
    void* data = nullptr;
    std::size_t size = 0;
    flat_image(width, height, {200, 120, 40}).write_to_buffer(".png", &data, &size);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    write_bytes(file, {bytes, bytes + size});
    // libvips allocated this buffer with GLib, so g_free must release it, after the bytes are
    // written.
    g_free(data);
}

vips::VImage load(const fs::path& file)
{
    // copy_memory decodes every pixel now, so later reads need neither the file nor another
    // decode.
    return vips::VImage::new_from_source(vips::VSource::new_from_file(utf8(file).c_str()), "").copy_memory();
}

std::vector<double> pixel(const vips::VImage& image, int x, int y)
{
    return const_cast<vips::VImage&>(image).getpoint(x, y);
}

fs::path photos_dir()
{
    const fs::path dir = KESTROVA_PHOTOS_DIR;
    // An empty path makes REQUIRE_PHOTOS skip the test.
    return fs::is_directory(dir) ? dir : fs::path();
}

std::string utf8(const fs::path& p) { return imaging::utf8(p); }

}  // namespace fixtures
