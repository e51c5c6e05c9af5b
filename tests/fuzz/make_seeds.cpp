// Writes the fuzz target's starting corpus: make_seeds FOLDER [PHOTOS]
// The seeds that convert, HEIC layouts refused from their boxes, and with the folder of real
// sample photos the box structure of each real HEIC.
#include "seeds.h"

#include <vips/vips8>

#include <cstdio>
#include <exception>
#include <filesystem>

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s FOLDER [PHOTOS]\n", argv[0]);
        return 2;
    }
    if (VIPS_INIT(argv[0]) != 0) return 1;
    try {
        std::filesystem::create_directories(argv[1]);
        const auto written = fuzz_seeds::write_seeds(argv[1]);
        const auto refused = fuzz_seeds::write_refused_seeds(argv[1]);
        const auto headers = argc == 3 ? fuzz_seeds::write_header_seeds(argv[1], argv[2]) : decltype(written){};
        std::printf("%zu seeds, %zu refused HEIC layouts and %zu real HEIC headers in %s\n", written.size(),
                    refused.size(), headers.size(), argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
