// What a batch holds in memory: runs the batch that "Resize Photos" runs, once, in this process,
// and prints its resident memory before the batch, at the batch's fullest and after it, in MB
// (2^20 bytes), with its memory budget and the most that it let in at once, by the conversions'
// own count, and how many. Linux only: the figures come from /proc/self/statm, read every
// millisecond while the batch runs.
// With --selection-order the photos start in their order rather than the costliest first, for
// timing the one against the other from outside. With --batches N it runs the batch N times in
// turn, as a window left open does, a line each: the memory held between batches.
//   kestrova_memory [--jobs N] [--batches N] [--selection-order] MAX_DIMENSION OUTPUT_DIR INPUT...
#include "batch/batch.h"
#include "imaging/startup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

double resident_mb()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv)
{
    int jobs = 0, batches = 1, arg = 1;
    bool selection_order = false;
    for (; arg < argc; ++arg) {
        const std::string option = argv[arg];
        if (option == "--jobs" && arg + 1 < argc)
            jobs = std::max(1, std::atoi(argv[++arg]));
        else if (option == "--batches" && arg + 1 < argc)
            batches = std::max(1, std::atoi(argv[++arg]));
        else if (option == "--selection-order")
            selection_order = true;
        else
            break;
    }
    if (argc - arg < 3) {
        std::fprintf(stderr, "usage: kestrova_memory [--jobs N] [--batches N] [--selection-order] "
                             "MAX_DIMENSION OUTPUT_DIR INPUT...\n");
        return 2;
    }
    const int max_dimension = std::atoi(argv[arg]);
    const fs::path output_dir = argv[arg + 1];
    fs::create_directories(output_dir);
    enable_heif();
    const std::vector<fs::path> inputs(argv + arg + 2, argv + argc);

    BatchSettings settings;
    settings.jobs = jobs;
    if (selection_order) settings.cost = nullptr;  // every photo costs the same: they start in their order
    const double mb = 1024.0 * 1024.0;
    std::printf("# photos\twritten\tbefore MB\tpeak MB\tafter MB\tbudget MB\theld at once by the budget's count MB\tat once\n");
    for (int batch = 0; batch < batches; ++batch) {
        const double before = resident_mb();
        std::atomic<bool> running{true};
        double peak = before;
        std::thread sampler([&] {
            while (running) {
                peak = std::max(peak, resident_mb());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        BatchLoad load;
        const std::vector<PhotoOutcome> outcomes = run_batch(inputs, output_dir, max_dimension, settings, &load);
        running = false;
        sampler.join();
        const double after = resident_mb();

        const auto written =
            std::count_if(outcomes.begin(), outcomes.end(), [](const PhotoOutcome& o) { return o.written(); });
        std::printf("%zu\t%td\t%.0f\t%.0f\t%.0f\t%.0f\t%.0f\t%d\n", inputs.size(), written, before, peak, after,
                    static_cast<double>(settings.memory_budget) / mb, static_cast<double>(load.peak_bytes) / mb,
                    load.peak_conversions);
        std::fflush(stdout);
    }
    return 0;
}
