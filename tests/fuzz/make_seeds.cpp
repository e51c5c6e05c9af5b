// Writes the fuzz target's starting corpus: make_seeds FOLDER
#include "seeds.h"

#include <vips/vips8>

#include <cstdio>
#include <exception>
#include <filesystem>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    if (VIPS_INIT(argv[0]) != 0) return 1;
    try {
        std::filesystem::create_directories(argv[1]);
        const auto written = fuzz_seeds::write_seeds(argv[1]);
        std::printf("%zu seeds in %s\n", written.size(), argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
