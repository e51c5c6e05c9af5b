// Deep, HDR and wide-gamut HEIF pictures made for the tests with libheif's HEVC encoder (x265):
// flat patches of known light (grey steps, a colour chart, colours only wide primaries hold,
// highlights), their Y'CbCr made here at 10 or 12 bits in a chosen chroma format, matrix and
// range, with the nclx colour property (and mdcv/clli) put on the primary item here.
#pragma once

#include "hdr_reference.h"
#include "heif_builder.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fixtures {

// The patches' light in the photo's primaries, SDR white 1 (203 cd/m² for HDR).
std::vector<hdr_reference::Rgb> hdr_test_patches(int primaries);

// A chart within sRGB's gamut, as linear sRGB: twelve hues at four saturations (the last on
// the gamut's edge), then a grey ramp.
std::vector<hdr_reference::Rgb> hue_chart();

struct HdrCoding {
    int bits = 10;
    std::string chroma = "422";  // heif-enc's: 420, 422, 444
    int matrix = 9;
    bool full_range = false;
    int primaries = 9;
    int transfer = 16;
    double mastering_peak = 0;  // mdcv written when set (cd/m²)
    double content_peak = 0;    // clli written when set
    bool lossless = true;       // x265's lossless mode: the decoder gets the planes made here
    int slices = 1;             // x265's slices a picture, each a NAL unit of its own
};

struct HdrPatch {
    int x = 0, y = 0;            // its centre
    // The R'G'B' signal, 0..1, that its Y'CbCr codes stand for (in double precision).
    hdr_reference::Rgb signal;
};

struct HdrFixture {
    std::filesystem::path file;
    int width = 0, height = 0;
    std::vector<HdrPatch> patches;
};

// The Y'CbCr codes of R'G'B' codes at coding's depth, as coding's matrix and range make them
// by H.273 (G, B, R for matrix 0), rounded.
std::array<std::uint16_t, 3> ycbcr_codes(const std::array<std::uint16_t, 3>& rgb, const HdrCoding& coding);

// Whether libheif has an HEVC encoder here; the tests that need it skip without it.
bool have_hevc_encoder();

// Writes `name`.heic in `folder`: the test patches, `patch` pixels square, in rows of 8.
// Throws std::runtime_error when libheif fails.
HdrFixture make_hdr_fixture(const std::filesystem::path& folder, const std::string& name, const HdrCoding& coding,
                            int patch = 32);
// The same with patches of the light given (in the photo's primaries).
HdrFixture make_hdr_fixture(const std::filesystem::path& folder, const std::string& name, const HdrCoding& coding,
                            const std::vector<hdr_reference::Rgb>& light, int patch = 32);

// `samples` (Y', Cb, Cr codes, or G, B, R for matrix 0; one triplet a pixel, row by row) coded
// as they are at coding's depth and chroma format, "400" being grey: a subsampled block keeps its
// top-left pixel's chroma. Into `file`, with coding's colour properties; throws as above.
void write_coded_samples(const std::filesystem::path& file, const std::vector<std::array<std::uint16_t, 3>>& samples,
                         int width, int height, const HdrCoding& coding);
// The same as a file still to be built, its boxes there to be changed: item 1, with hvcC,
// ispe, the nclx colr, then mdcv and clli when set.
heif_builder::File coded_samples(const std::vector<std::array<std::uint16_t, 3>>& samples, int width, int height,
                                 const HdrCoding& coding);

// A width x height picture of smooth gradients through the patches' colours, for timing; no
// patch list.
std::filesystem::path make_hdr_picture(const std::filesystem::path& file, const HdrCoding& coding, int width, int height);

}  // namespace fixtures
