// Times the batch that "Resize Photos" runs, on real photos. A first line, starting with "#",
// names the columns and their clocks. Then one line per input, each run as a batch of its own:
// its size change, the median process CPU milliseconds and the median wall milliseconds of N
// runs (or the failure); then all inputs as one batch with --jobs conversions at once (default:
// one per core): a line with the most decoded pixels and conversions it held at once, and last
// "batch<TAB>photos<TAB>wall ms<TAB>cpu ms", medians of N runs. CPU time is the whole process's,
// all threads, user and system, on every platform (process_clock.h). Exits 0 when it ran. With
// --decode-only it times libvips decoding each input into memory instead, with the same library
// settings (HEIF through libheif), as the yardstick for HEIF. An output folder it cannot make or
// write into ends it at once, with one line on standard error and exit code 2. Each run opens
// each input once, as a batch does: the sizes it prints come from that open, never from opening
// the file again by its name (which might name a pipe or a device by then).
#include "batch/batch.h"
#include "imaging/common/path_text.h"
#include "imaging/input/photo_file.h"
#include "imaging/startup.h"
#include "process_clock.h"

#include <vips/vips8>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using imaging::utf8;

namespace {

std::string size_text(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// Why `folder` cannot take the outputs, after making it where it is missing; empty when it can.
std::string unusable_folder(const fs::path& folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return "cannot make the output folder \"" + utf8(folder) + "\": " + error.message();
    if (!fs::is_directory(folder, error))
        return "the output folder \"" + utf8(folder) + "\" is not a folder";
    const fs::path probe = folder / ".kestrova_bench-probe";
    if (!std::ofstream(probe, std::ios::binary))
        return "cannot write into the output folder \"" + utf8(folder) + "\"";
    fs::remove(probe, error);
    return {};
}

// The middle one of the runs' times; of an even count, the upper of the two middle ones.
double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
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
    if (const std::string why = unusable_folder(output_dir); !why.empty()) {
        std::fprintf(stderr, "kestrova_bench: %s\n", why.c_str());
        return 2;
    }
    enable_heif();
    std::vector<fs::path> inputs(argv + arg + 2, argv + argc);
    std::printf("# photo\t%s\tcpu ms (process CPU, all threads, median)\twall ms (median)\n",
                decode_only ? "size" : "size -> web size");

    // The photo batches' conversion, telling the sizes it found.
    WebSizes sizes;
    BatchSettings one_photo;
    one_photo.convert = [&sizes](const fs::path& input, const fs::path& output, int max_dimension,
                                 const WebOutput& web, const Sharing& sharing) {
        resize_for_web(input, output, max_dimension, web, sharing, &sizes);
    };
    // The batch below starts the costliest photos first, as the window's does; the costs come
    // from the sizes these one-photo batches found, so that no input is opened again for them.
    std::map<fs::path, std::int64_t> costs;
    for (const fs::path& input : inputs) {
        std::vector<double> cpu_ms, photo_wall_ms;
        std::string failure;
        sizes = {};
        for (int r = 0; r < repeat && failure.empty(); ++r) {
            const double start = process_cpu_ms(), wall_start = wall_ms();
            try {
                if (decode_only) {
                    // Opened as a conversion opens it: a pipe or a device is refused, not waited on.
                    const imaging::PhotoFile file(input);
                    const vips::VImage image = vips::VImage::new_from_source(
                        vips::VSource::new_from_descriptor(file.rewound()), "",
                        vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
                    std::size_t size = 0;
                    g_free(image.write_to_memory(&size));
                    sizes.width = image.width();
                    sizes.height = image.height();
                } else {
                    const std::vector<PhotoOutcome> outcome = run_batch({input}, output_dir, max_dimension, one_photo);
                    if (!outcome.front().written()) failure = outcome.front().failure;
                }
            } catch (const std::exception& e) {
                failure = e.what();
                vips_error_clear();  // libvips keeps its text: the next failure says its own alone
            }
            cpu_ms.push_back(process_cpu_ms() - start);
            photo_wall_ms.push_back(wall_ms() - wall_start);
        }
        // As the window's batch costs it (header_cost), from the same open.
        costs[input] = static_cast<std::int64_t>(sizes.width) * sizes.height * std::max(1, sizes.sample_bytes);
        if (!failure.empty()) {
            std::printf("%s\t%s\n", utf8(input.filename()).c_str(), failure.c_str());
            continue;
        }
        const double cpu = median(cpu_ms), wall = median(photo_wall_ms);
        const std::string from = size_text(sizes.width, sizes.height);
        if (decode_only) {
            std::printf("%s\t%s decoded\t%.1f\t%.1f\n", utf8(input.filename()).c_str(), from.c_str(), cpu, wall);
            continue;
        }
        std::printf("%s\t%s -> %s\t%.1f\t%.1f\n", utf8(input.filename()).c_str(), from.c_str(),
                    size_text(sizes.web_width, sizes.web_height).c_str(), cpu, wall);
        std::fflush(stdout);
    }
    if (decode_only) return 0;

    std::vector<double> cpu_ms, batch_wall_ms;
    BatchSettings settings;
    settings.jobs = jobs;
    settings.cost = [&costs](const fs::path& photo) { return costs.at(photo); };
    BatchLoad load;
    for (int r = 0; r < repeat; ++r) {
        const double start = process_cpu_ms(), wall_start = wall_ms();
        run_batch(inputs, output_dir, max_dimension, settings, &load);
        cpu_ms.push_back(process_cpu_ms() - start);
        batch_wall_ms.push_back(wall_ms() - wall_start);
    }
    std::printf("peak\t%.1f MB\t%d at once\n", static_cast<double>(load.peak_bytes) / 1e6, load.peak_conversions);
    std::printf("batch\t%zu\t%.1f\t%.1f\n", inputs.size(), median(batch_wall_ms), median(cpu_ms));
    return 0;
}
