// Writes a large 10-bit 4:2:2 PQ HEIF on BT.2020 primaries (limited range, mdcv 1000 cd/m²),
// made like the test fixtures, for timing the conversion against libvips' decode:
//   make_hdr_photo FILE [WIDTH HEIGHT]     (default 4000 x 3000, 12 MP)
#include "hdr_fixtures.h"

#include <vips/vips8>

#include <cstdio>
#include <cstdlib>
#include <exception>

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s FILE [WIDTH HEIGHT]\n", argv[0]);
        return 2;
    }
    if (VIPS_INIT(argv[0])) return 1;
    const int width = argc == 4 ? std::atoi(argv[2]) : 4000;
    const int height = argc == 4 ? std::atoi(argv[3]) : 3000;
    fixtures::HdrCoding coding;  // 10-bit 4:2:2, BT.2020 matrix, limited range, PQ
    coding.mastering_peak = 1000;
    try {
        fixtures::make_hdr_picture(argv[1], coding, width, height);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
