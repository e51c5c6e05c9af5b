// The decoded planes of an HEVC picture made RGB one line at a time, by the formulas of ITU-T
// H.273 for its matrix and range, in floating point and rounded to the nearest level: to 8 bits
// for the web copy, or to 16 for a tone mapping that still needs the precision. For every depth
// and chroma format this path takes except 8-bit 4:2:0, which heic_decode converts with libyuv
// as before.
//
// libyuv has conversions for these depths (I010/I210/I410/I012ToARGBMatrix), but it cuts the
// chroma to 8 bits by truncation before its 6-bit fixed-point matrix: its colours come out up to
// 3 levels off the exact ones and darker by 0.15 of a level on average, with no 16-bit output for
// tone mapping. Done here in single precision, every level is within rounding of the exact value;
// the few 8-bit values that lie too near a half for single precision to round as the exact value
// does are worked out again in double precision, so that the web copy is the exact conversion's.
#pragma once

#include <cstdint>
#include <optional>

namespace imaging {

struct SampleFormat {
    int bits = 8;           // 8 to 16; samples of 8 bits are bytes, deeper ones 16-bit words
    int chroma_format = 1;  // 0 grey, 1 4:2:0, 2 4:2:2, 3 4:4:4
    int matrix = 2;         // H.273 matrix coefficients, as ycbcr_matrix takes them
    bool full_range = true;
};

// Kr and Kb of an H.273 matrix, as libheif reads them: BT.709 (1), BT.2020 (9 and, as if it
// were non-constant luminance, 10), and BT.601 for 5, 6 and an unspecified one (2). Nothing for
// the identity (0, which is no matrix), YCgCo and the rest.
struct LumaWeights {
    double kr, kb;
};
std::optional<LumaWeights> ycbcr_matrix(int matrix);

class YcbcrToRgb {
public:
    // Nothing for a matrix that ycbcr_matrix does not know and that is not the identity, or for
    // identity planes (G, B, R) that are subsampled.
    static std::optional<YcbcrToRgb> make(const SampleFormat& format);

    // One line of `width` pixels from its luma samples `y` and the chroma samples that go with
    // it (`u` and `v`, unused for grey), each chroma sample serving the pixels it covers, as
    // libheif upsamples. To 8-bit RGB, or one 8-bit channel for grey; or to R'G'B' scaled to
    // 0..65535, three channels whatever the format. Values beyond the signal range are clipped.
    void to_rgb8(const void* y, const void* u, const void* v, int width, std::uint8_t* out) const;
    void to_rgb16(const void* y, const void* u, const void* v, int width, std::uint16_t* out) const;

    // The 8-bit channels to_rgb8 writes: 1 for grey, else 3.
    int channels8() const { return format_.chroma_format == 0 ? 1 : 3; }

    // Each channel as a weighted sum of the three samples plus an offset, in levels of the
    // output: a row of the matrix, with the range folded in.
    struct Weights {
        float m[3][4];
        double exact[3][4];  // the same in double precision, for values that float cannot round
    };

private:
    YcbcrToRgb(const SampleFormat& format, const Weights& to8, const Weights& to16)
        : format_(format), to8_(to8), to16_(to16)
    {
    }

    SampleFormat format_;
    Weights to8_, to16_;
};

}  // namespace imaging
