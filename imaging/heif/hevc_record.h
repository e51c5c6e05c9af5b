// What an HEVC configuration record (a picture's hvcC box) says of its stream, read without
// decoding anything: the format fields the decoder is set up by, and from its sequence
// parameter sets the picture size, depths and chroma format they code and the matrix and range
// their VUI gives the samples. Every read is bounded; what cannot be read is nothing.
#pragma once

#include "imaging/colour/heif_colour.h"
#include "imaging/heif/heif_boxes.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace imaging {

// What an HEVC configuration record says about the stream, when it is one the own decoder takes:
// the depths libavcodec decodes photos in (8, 10, 12 bits; luma and chroma alike, as it wants
// them), every chroma format.
struct StreamFormat {
    int chroma = 1;
    int bits = 8;
};

// The record's format, or nothing for other depths, an odd NAL length size or arrays that are
// not whole.
std::optional<StreamFormat> plain_hvcc(heif::Reader record);

// The picture size that the sequence parameter sets of an HEVC configuration record (hvcC)
// code, cropped by their conformance window as the decoder crops it: what a tile's ispe must
// say; and their chroma format and depths, which the record's own fields must say. Nothing
// when the record holds no parameter set, one that cannot be read, or several that disagree.
struct CodedSize {
    std::uint32_t width = 0, height = 0;
    int chroma_format = 1;  // chroma_format_idc
    int luma_bits = 8, chroma_bits = 8;
};
std::optional<CodedSize> hvcc_picture_size(const std::uint8_t* record, std::size_t size);

// The matrix and range that the first sequence parameter set of a configuration record gives,
// or nothing when there is none or it cannot be read.
std::optional<StreamSignal> hvcc_stream_signal(const std::uint8_t* record, std::size_t size);

}  // namespace imaging
