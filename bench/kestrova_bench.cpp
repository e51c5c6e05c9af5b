// Times the batch that "Resize Photos" runs, on real photos: one line per input, each run as a
// batch of its own, with its size change and the median CPU milliseconds of N runs (or the
// failure); then all inputs as one batch with --jobs conversions at once (default: one per
// core): a line with the most decoded pixels and conversions it held at once, and last
// "batch<TAB>photos<TAB>wall ms<TAB>cpu ms", medians of N runs. CPU time is the process's, all
// threads together (std::clock on Linux). Always exits 0. With --decode-only it times libvips decoding each input into memory
// instead, with the same library settings (HEIF through libheif), as the yardstick for HEIF.
#include "batch/batch.h"
#include "imaging/path_text.h"
#include "imaging/startup.h"

#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using imaging::utf8;

namespace {

std::string size_of(const fs::path& file, bool upright)
{
    // Header only; reading the header through libvips decodes no pixels.
    const vips::VImage image = vips::VImage::new_from_source(vips::VSource::new_from_file(utf8(file).c_str()), "");
    int w = image.width(), h = image.height();
    if (upright && image.get_typeof(VIPS_META_ORIENTATION) && image.get_int(VIPS_META_ORIENTATION) >= 5) std::swap(w, h);
    return std::to_string(w) + "x" + std::to_string(h);
}

}  // namespace

int main(int argc, char** argv)
{
    int repeat = 1, jobs = 0, arg = 1;
    bool decode_only = false;
    for (; arg < argc; ++arg) {
        const std::string option = argv[arg];
        if (option == "--repeat" && arg + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++arg]));
        else if (option == "--jobs" && arg + 1 < argc)
            jobs = std::max(1, std::atoi(argv[++arg]));
        else if (option == "--decode-only")
            decode_only = true;
        else
            break;
    }
    if (argc - arg < 3) {
        std::fprintf(stderr, "usage: kestrova_bench [--repeat N] [--jobs N] [--decode-only] MAX_DIMENSION OUTPUT_DIR INPUT...\n");
        return 2;
    }
    const int max_dimension = std::atoi(argv[arg]);
    const fs::path output_dir = argv[arg + 1];
    enable_heif();
    fs::create_directories(output_dir);
    std::vector<fs::path> inputs(argv + arg + 2, argv + argc);

    for (const fs::path& input : inputs) {
        const fs::path output = output_path_for(output_dir, input);
        std::vector<double> cpu_ms;
        std::string failure;
        for (int r = 0; r < repeat && failure.empty(); ++r) {
            const std::clock_t start = std::clock();
            try {
                if (decode_only) {
                    const vips::VImage image = vips::VImage::new_from_source(
                        vips::VSource::new_from_file(utf8(input).c_str()), "",
                        vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
                    std::size_t size = 0;
                    g_free(image.write_to_memory(&size));
                } else {
                    const std::vector<PhotoOutcome> outcome = run_batch({input}, output_dir, max_dimension);
                    if (!outcome.front().written()) failure = outcome.front().failure;
                }
            } catch (const std::exception& e) {
                failure = e.what();
            }
            cpu_ms.push_back(1000.0 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
        }
        if (!failure.empty()) {
            std::printf("%s\t%s\n", utf8(input.filename()).c_str(), failure.c_str());
            continue;
        }
        std::sort(cpu_ms.begin(), cpu_ms.end());
        if (decode_only) {
            std::printf("%s\t%s decoded\t%.1f\n", utf8(input.filename()).c_str(), size_of(input, false).c_str(),
                        cpu_ms[cpu_ms.size() / 2]);
            continue;
        }
        std::string from, to;
        try {
            from = size_of(input, false);
            to = size_of(output, false);
        } catch (const std::exception& e) {
            from = to = "?";
        }
        std::printf("%s\t%s -> %s\t%.1f\n", utf8(input.filename()).c_str(), from.c_str(), to.c_str(),
                    cpu_ms[cpu_ms.size() / 2]);
        std::fflush(stdout);
    }
    if (decode_only) return 0;

    std::vector<double> cpu_ms, wall_ms;
    BatchSettings settings;
    settings.jobs = jobs;
    BatchLoad load;
    for (int r = 0; r < repeat; ++r) {
        const std::clock_t start = std::clock();
        const auto wall_start = std::chrono::steady_clock::now();
        run_batch(inputs, output_dir, max_dimension, settings, &load);
        cpu_ms.push_back(1000.0 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
        wall_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start).count());
    }
    std::sort(cpu_ms.begin(), cpu_ms.end());
    std::sort(wall_ms.begin(), wall_ms.end());
    std::printf("peak\t%.1f MP\t%d at once\n", static_cast<double>(load.peak_pixels) / 1e6, load.peak_conversions);
    std::printf("batch\t%zu\t%.1f\t%.1f\n", inputs.size(), wall_ms[wall_ms.size() / 2], cpu_ms[cpu_ms.size() / 2]);
    return 0;
}
