#include "imaging/colour/heif_colour.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace imaging {
namespace {

// The matrix and range the samples are read by: the (first) nclx box's, else what the stream says.
std::optional<StreamSignal> signal_of(const HeifColour& colour, const std::optional<StreamSignal>& stream)
{
    return colour.nclx ? StreamSignal{colour.nclx->matrix, colour.nclx->full_range} : stream;
}

std::string nclx_text(const Nclx& nclx)
{
    return "matrix " + std::to_string(nclx.matrix) + (nclx.full_range ? ", full range" : ", limited range");
}

// Where libheif reads a picture's samples otherwise than ITU-T H.273 and the HEIF standard (and
// this program's own decoder) do, its RGB cannot be made right afterwards: the photo is
// refused, saying why, rather than converted wrongly.
void refuse_misread_samples(const HeifColour& colour)
{
    const std::string ending = ": the decoder this photo needs (libheif) would convert it otherwise, so it is not converted";
    if (colour.later_nclx)
        throw std::runtime_error("the HEIC's picture has two nclx colour boxes that disagree (" +
                                 nclx_text(*colour.nclx) + ", then " + nclx_text(*colour.later_nclx) +
                                 "); the first one holds" + ending);
    // Without a colour box the stream's own description holds; when it cannot be read,
    // nothing is known to be wrong.
    const std::optional<StreamSignal> stream = signal_of(colour, colour.stream);
    if (!stream || stream->full_range) return;
    // libheif passes grey samples on as they are, and squeezes G, B and R planes further, where
    // limited range must be widened to full.
    if (colour.chroma_format == 0)
        throw std::runtime_error("the HEIC's grey picture is coded in limited range" + ending);
    if (stream->matrix == 0 && colour.chroma_format > 0)
        throw std::runtime_error("the HEIC's picture is coded as G, B and R planes in limited range" + ending);
}

}  // namespace

std::optional<Nclx> first_nclx(const ItemColour& item)
{
    if (item.nclx.empty()) return std::nullopt;
    return item.nclx.front();
}

HeifColour picture_colour(const ItemColour& picture, const ItemColour* grid)
{
    HeifColour colour;
    colour.nclx = first_nclx(picture);
    // libheif converts by the last box it finds: only a last one that reads the samples
    // otherwise than the first matters.
    if (picture.nclx.size() > 1) {
        const Nclx& last = picture.nclx.back();
        if (last.matrix != colour.nclx->matrix || last.full_range != colour.nclx->full_range) colour.later_nclx = last;
    }
    const std::optional<Nclx> described = colour.nclx || !grid ? colour.nclx : first_nclx(*grid);
    if (described) colour.description = {described->primaries, described->transfer};
    colour.icc = picture.icc || (grid && grid->icc);
    const auto either = [&](const std::optional<double> ItemColour::*peak) {
        const std::optional<double>& own = picture.*peak;
        return own ? *own : grid && grid->*peak ? *(grid->*peak) : 0.0;
    };
    colour.luminance = {either(&ItemColour::mastering_peak), either(&ItemColour::content_peak)};
    return colour;
}

StreamSignal samples_signal(const HeifColour& colour, const StreamSignal& decoded)
{
    return *signal_of(colour, decoded);
}

std::optional<SdrMapping> sdr_mapping(const HeifColour& colour)
{
    if (colour.icc) return std::nullopt;
    return SdrMapping::make(colour.description, colour.luminance);
}

std::optional<SdrMapping> libheif_mapping(const HeifColour& colour, bool profile_found)
{
    refuse_misread_samples(colour);
    if (profile_found) return std::nullopt;
    return sdr_mapping(colour);
}

vips::VImage with_first_profile(vips::VImage image, const std::vector<std::vector<std::span<const std::uint8_t>>>& listed)
{
    const void* blob = nullptr;
    std::size_t size = 0;
    if (image.get_typeof(VIPS_META_ICC_NAME) == 0 ||
        vips_image_get_blob(image.get_image(), VIPS_META_ICC_NAME, &blob, &size) != 0)
        return image;
    for (const std::vector<std::span<const std::uint8_t>>& profiles : listed) {
        if (profiles.size() < 2) continue;
        const std::span<const std::uint8_t>& last = profiles.back();
        const std::span<const std::uint8_t>& first = profiles.front();
        if (last.size() != size || std::memcmp(last.data(), blob, size) != 0) continue;
        image = image.copy();  // the loader's image may be shared: its copy is changed
        vips_image_set_blob_copy(image.get_image(), VIPS_META_ICC_NAME, first.data(), first.size());
        break;
    }
    return image;
}

}  // namespace imaging
