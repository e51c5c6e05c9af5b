// libFuzzer target: any bytes go through the HEIF box reader and, written as a photo file,
// either become a valid web JPEG or fail with "Failed to resize: " and leave the output folder
// empty. Everything else (another exception, a wrong output, a stray file, an open descriptor)
// aborts, so libFuzzer keeps the input; crashes, leaks, hangs and huge allocations are caught by the sanitizers and libFuzzer.
#include "imaging/heif/heic_layout.h"
#include "imaging/output/target_size.h"
#include "imaging/startup.h"
#include "imaging/web_image.h"

#include "seeds.h"
#include "support/process_stats.h"

#include <vips/vips8>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using vips::VImage;

fs::path work_dir;     // this process's own scratch folder
fs::path input_file;   // the bytes under test
fs::path output_dir;   // must hold nothing but the web copy, and only after a success
fs::path output_file;

[[noreturn]] void broken(const std::string& what)
{
    std::fprintf(stderr, "\n*** conversion contract broken: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

std::vector<std::string> output_entries()
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(output_dir)) names.push_back(entry.path().filename().string());
    return names;
}

// The target depends on the input only, so every input replays the same way: tiny targets for
// extreme reductions and empty sizes, a halving for the seeds, and no reduction at all.
int target_for(std::size_t size)
{
    static const int targets[] = {2, 24, 200, INT_MAX};
    return targets[size % 4];
}

// Width and height of the image the conversion reads, as libvips declares them, or nothing
// when the header cannot be read here.
bool declared_size(int& width, int& height)
{
    try {
        VImage image = VImage::new_from_file(input_file.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        if (image.get_typeof("heif-primary") != 0 && image.get_int("heif-primary") != 0)
            image = VImage::new_from_file(input_file.c_str(), VImage::option()
                                                                  ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                                  ->set("page", image.get_int("heif-primary")));
        width = image.width();
        height = image.height();
        return true;
    } catch (const vips::VError&) {
        vips_error_clear();
        return false;
    }
}

void check_output(int max_dimension)
{
    if (output_entries() != std::vector<std::string>{output_file.filename().string()})
        broken("a successful conversion left other files in the output folder");
    try {
        const char* loader = vips_foreign_find_load(output_file.c_str());
        if (!loader || std::string(loader) != "VipsForeignLoadJpegFile") broken("the output is not a JPEG file");
        VImage out = VImage::new_from_file(output_file.c_str(), VImage::option()->set("fail_on", VIPS_FAIL_ON_WARNING));
        if (out.bands() != 3 || out.format() != VIPS_FORMAT_UCHAR) broken("the output is not 8-bit RGB");
        if (out.get_typeof(VIPS_META_EXIF_NAME) != 0 || out.get_typeof(VIPS_META_ICC_NAME) != 0)
            broken("the output carries EXIF or a colour profile");
        (void)out.avg();  // decodes every pixel
        int width = 0, height = 0;
        if (declared_size(width, height)) {
            const auto as_stored = imaging::web_size(width, height, max_dimension);
            const auto turned = imaging::web_size(height, width, max_dimension);
            const std::pair<int, int> got{out.width(), out.height()};
            if (got != as_stored && got != turned)
                broken("a " + std::to_string(width) + "x" + std::to_string(height) + " image at " +
                       std::to_string(max_dimension) + " came out " + std::to_string(got.first) + "x" +
                       std::to_string(got.second));
        }
    } catch (const vips::VError& error) {
        broken(std::string("the output does not decode: ") + error.what());
    } catch (const std::runtime_error& error) {
        broken(std::string("a successful conversion had an empty size: ") + error.what());
    }
    fs::remove(output_file);
}

void check_failure(const std::string& message)
{
    static const std::string prefix = "Failed to resize: ";
    if (message.rfind(prefix, 0) != 0) broken("failure without the prefix: " + message);
    if (message.size() == prefix.size()) broken("failure without a cause");
    if (message.find('\n') != std::string::npos) broken("failure message of several lines: " + message);
    if (!output_entries().empty()) broken("a failed conversion left a file in the output folder");
}

void remove_work_dir()
{
    std::error_code ignored;
    fs::remove_all(work_dir, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    enable_heif();
    std::string pattern = (fs::temp_directory_path() / "kestrova-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) broken("cannot create a scratch folder");
    work_dir = pattern;
    std::atexit(remove_work_dir);
    input_file = work_dir / "photo";
    output_dir = work_dir / "out";
    output_file = output_dir / "photo_web.jpg";
    fs::create_directory(output_dir);

    // Converting one photo of every kind first lets the libraries set up whatever they keep
    // for the whole run, so that any descriptor still open after an input is that input's.
    const fs::path warm_up = work_dir / "warm-up";
    fs::create_directory(warm_up);
    for (const fs::path& seed : fuzz_seeds::write_seeds(warm_up)) {
        try {
            resize_for_web(seed, output_file, 24);
        } catch (const std::exception& error) {
            broken("a seed does not convert: " + seed.filename().string() + ": " + error.what());
        }
        fs::remove(output_file);
    }
    fs::remove_all(warm_up);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        std::ofstream file(input_file, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!file.flush()) broken("cannot write the input file");
    }
    // The HEIF box reader on the bytes themselves: the conversion reaches it only for files
    // that libheif has accepted first.
    {
        static const std::uint8_t nothing[1] = {};
        VipsSource* source = vips_source_new_from_memory(size ? data : nothing, size);
        try {
            (void)imaging::heic_layout(source);
        } catch (const imaging::InvalidHeic&) {
            // refused from its boxes: the conversion below says so
        }
        g_object_unref(source);
    }
    const int max_dimension = target_for(size);
    const int descriptors = open_descriptor_count();

    bool converted = false;
    std::string message;
    try {
        converted = resize_for_web(input_file, output_file, max_dimension);
        if (!converted) broken("resize_for_web returned false");
    } catch (const std::runtime_error& error) {
        message = error.what();
    } catch (const std::exception& error) {
        broken(std::string("an exception other than std::runtime_error: ") + error.what());
    } catch (...) {
        broken("a non-standard exception");
    }

    if (open_descriptor_count() != descriptors) broken("a file descriptor was left open");
    if (converted)
        check_output(max_dimension);
    else
        check_failure(message);
    return 0;
}
