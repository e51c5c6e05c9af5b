// Speed of the HDR and wide-gamut mapping alone (imaging/colour/sdr_mapping.*): a 12 MP picture of
// 10-bit codes, as a camera's HEIF decodes, through map() on one thread, in ns per pixel; then
// the same in calls of 7 pixels, which leave the vector loop nothing to do (the portable loop's
// speed, as a CPU without AVX2 has it). Times are the thread's CPU time, which other work on a
// busy machine disturbs less than the clock on the wall.
//   sdr_mapping_bench [MEGAPIXELS] [REPEATS]
#include "imaging/colour/sdr_mapping.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

namespace {

double thread_ns()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv)
{
    const double megapixels = argc > 1 ? std::atof(argv[1]) : 12;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    const int count = static_cast<int>(megapixels * 1e6);
    // Smooth gradients with noise, 10-bit codes scaled to 16 bits: neighbouring pixels share
    // table entries as in a photo, without being all alike.
    std::vector<std::uint16_t> in(3 * static_cast<std::size_t>(count));
    std::mt19937 random(1);
    std::uniform_int_distribution<int> noise(-8, 8);
    for (int i = 0; i < count; ++i)
        for (int k = 0; k < 3; ++k) {
            const int v = std::clamp((i / 7 + k * 300) % 1024 + noise(random), 0, 1023);
            in[3 * static_cast<std::size_t>(i) + k] = static_cast<std::uint16_t>(v * 65535 / 1023);
        }
    std::vector<std::uint8_t> out(in.size());
    struct Case {
        const char* name;
        imaging::ColourDescription colour;
        imaging::HdrLuminance luminance;
    };
    for (const Case& c : {Case{"pq_bt2020", {9, 16}, {1000, 0}}, Case{"hlg_bt2020", {9, 18}, {}},
                          Case{"sdr_bt2020", {9, 1}, {}}, Case{"sdr_display_p3", {12, 13}, {}}}) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto mapping = imaging::SdrMapping::make(c.colour, c.luminance);
        const auto t1 = std::chrono::steady_clock::now();
        const auto time = [&](int piece) {
            std::vector<double> ns;
            for (int r = 0; r < repeats; ++r) {
                const double a = thread_ns();
                for (int i = 0; i < count; i += piece)
                    mapping->map(in.data() + 3 * static_cast<std::size_t>(i), out.data() + 3 * static_cast<std::size_t>(i),
                                 std::min(piece, count - i));
                ns.push_back((thread_ns() - a) / count);
            }
            std::sort(ns.begin(), ns.end());
            return ns;
        };
        const std::vector<double> whole = time(count), portable = time(7);
        std::printf("%s\tmake %.2f ms\tmap %.2f ns/pixel (median of %d, best %.2f), %.0f ms per %.0f MP\t"
                    "portable %.2f ns/pixel (best %.2f)\n",
                    c.name, std::chrono::duration<double, std::milli>(t1 - t0).count(), whole[whole.size() / 2], repeats,
                    whole[0], whole[whole.size() / 2] * count / 1e6, megapixels, portable[portable.size() / 2],
                    portable[0]);
    }
    return out[count / 2] == 0 ? 0 : 0;  // keeps the output alive
}
