// The mapping's loop for eight pixels at a time, in a unit of its own so that each compiler
// builds just it for AVX2 (as resample/lanczos_kernels_avx2.h explains, MinGW's stack slots
// included). SdrMapping::map calls it only where the CPU and the system support AVX2, and
// does the rest itself; both give the same bytes.
#pragma once

#include <cstdint>

#if defined(__GNUC__) && defined(__x86_64__) && (defined(__ELF__) || defined(__MINGW64__))
#define KESTROVA_SDR_AVX2 1
#else
#define KESTROVA_SDR_AVX2 0
#endif

namespace imaging::sdr {

// HLG's gain table is indexed by the float bits of the scene luminance clamped to
// [kGainFloor, 1], less those of the floor, shifted right by kGainShift; the knee's likewise by
// those of maxRGB clamped to [kGainFloor, kKneeTop].
inline constexpr float kGainFloor = 0x1p-24f;
inline constexpr int kGainShift = 13;
inline constexpr float kKneeTop = 256.0f;
// The 8-bit sRGB table has this many entries, indexed by round(linear * 65535), and three
// bytes after them so that 32-bit gathers of its last entries stay inside it.
inline constexpr int kEncodeEntries = 65536;
inline constexpr int kEncodePadding = 3;

enum class ToneStep { none, hlg, pq };

struct Loop {
    ToneStep tone;
    const float* linear;
    const float* knee_gain;
    const float* hlg_gain;
    const std::uint8_t* encode;
    float matrix[9];
    float luma[3];
};

#if KESTROVA_SDR_AVX2
// Maps the whole blocks of eight pixels from the start; returns how many pixels it mapped.
int map_blocks_avx2(const Loop& loop, const std::uint16_t* rgb16, std::uint8_t* rgb8, int count);
#endif

}  // namespace imaging::sdr
