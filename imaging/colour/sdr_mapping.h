// Deep and HDR photos made 8-bit sRGB: the colour a camera's HEIF describes in its nclx box
// (primaries and transfer, H.273 codes), wide primaries brought into sRGB in linear light as an
// ICC profile of the same primaries would bring them, and HLG and PQ tone-mapped to SDR. Works on the decoded high-precision R'G'B' samples, before
// anything is cut to 8 bits, whichever decoder produced them. No dependency above this folder.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace imaging {

// What an nclx box says of the colours once they are R'G'B' (the matrix and range have done
// their part by then). ITU-T H.273 codes; 2 is "unspecified".
struct ColourDescription {
    int primaries = 2;  // 1 BT.709/sRGB, 9 BT.2020, 12 Display P3 (SMPTE EG 432), ...
    int transfer = 2;   // 1/6/14/15 BT.709 family, 13 sRGB, 16 PQ (ST 2084), 18 HLG
};

// HDR metadata from the mdcv and clli boxes, in cd/m²; 0 when the file does not say.
struct HdrLuminance {
    double mastering_peak = 0;  // mdcv: max display mastering luminance
    double content_peak = 0;    // clli: max content light level
};

class SdrMapping {
public:
    // The mapping a photo needs, or nothing when its samples are sRGB-coded already (sRGB or
    // BT.709 primaries, unspecified ones or ones this does not know, with an SDR transfer
    // drawn as sRGB: BT.709's family, sRGB's, unspecified): those are simply rounded to
    // 8 bits, as before. Converted: PQ (16) and HLG (18) on any primaries (unspecified taken as
    // BT.2020), the primaries 5, 6/7, 9, 11, 12 and 22 with any transfer, and the linear (8)
    // and gamma 2.2 / 2.8 (4, 5) transfers.
    static std::optional<SdrMapping> make(ColourDescription colour, HdrLuminance luminance);

    // `count` pixels of interleaved R'G'B' code values scaled to 0..65535 (65535 is a signal of
    // 1.0 whatever the stream's depth) to interleaved 8-bit sRGB. Thread-safe: const.
    void map(const std::uint16_t* rgb16, std::uint8_t* rgb8, int count) const;

private:
    // What happens around the primaries step: nothing (SDR), or the knee after it (a gain from
    // maxRGB in sRGB's primaries), for HLG after its OOTF (a gain from the scene luminance).
    enum class Tone { none, hlg, pq };

    SdrMapping() = default;

    Tone tone_ = Tone::none;
    // Code value to linear light, SDR white 1.0 (shared by all mappings of one transfer).
    const float* linear_ = nullptr;
    // HDR: the knee's gain, indexed by the float bits of maxRGB (sdr_mapping_avx2.h). Owned,
    // as it depends on the photo's peak; shared by copies.
    std::shared_ptr<const std::vector<float>> knee_;
    // HLG: the source primaries' luminance coefficients, for the OOTF.
    std::array<float, 3> luma_{};
    // Source primaries to sRGB's, in linear light, row-major.
    std::array<float, 9> to_srgb_{};
};

}  // namespace imaging
