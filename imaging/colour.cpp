#include "imaging/colour.h"

#include "imaging/vips_errors.h"

#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

namespace imaging {
namespace {

using vips::VImage;

struct ProfileCloser {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

Profile open_profile(const std::vector<std::uint8_t>& icc)
{
    return Profile(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
}

bool same_xyz(const void* a, const void* b)
{
    if (!a || !b) return false;
    const auto* x = static_cast<const cmsCIEXYZ*>(a);
    const auto* y = static_cast<const cmsCIEXYZ*>(b);
    constexpr double tolerance = 0.002;
    return std::abs(x->X - y->X) < tolerance && std::abs(x->Y - y->Y) < tolerance && std::abs(x->Z - y->Z) < tolerance;
}

bool same_curve(const void* a, const void* b)
{
    if (!a || !b) return false;
    const auto* x = static_cast<const cmsToneCurve*>(a);
    const auto* y = static_cast<const cmsToneCurve*>(b);
    for (int i = 0; i <= 256; ++i) {
        const float v = static_cast<float>(i) / 256.0f;
        if (std::abs(cmsEvalToneCurveFloat(x, v) - cmsEvalToneCurveFloat(y, v)) > 0.5f / 255.0f) return false;
    }
    return true;
}

// True when the profile is an RGB matrix/curve profile with sRGB's primaries, white and tone
// curves, so converting through it would change nothing but rounding.
bool is_srgb_equivalent(const std::vector<std::uint8_t>& icc)
{
    const Profile profile = open_profile(icc);
    if (!profile || cmsGetColorSpace(profile.get()) != cmsSigRgbData || !cmsIsMatrixShaper(profile.get()))
        return false;
    const Profile srgb(cmsCreate_sRGBProfile());
    if (!srgb) return false;
    for (const cmsTagSignature tag : {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag})
        if (!same_xyz(cmsReadTag(profile.get(), tag), cmsReadTag(srgb.get(), tag))) return false;
    for (const cmsTagSignature tag : {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag})
        if (!same_curve(cmsReadTag(profile.get(), tag), cmsReadTag(srgb.get(), tag))) return false;
    return true;
}

// The rendering a source profile can do: relative colorimetric keeps in-gamut colours as they
// are; a profile made only for perceptual rendering (a single lookup table) or for another
// default still describes its colours, and ignoring it would show them as stored.
std::optional<VipsIntent> source_intent(const std::vector<std::uint8_t>& icc)
{
    const Profile profile = open_profile(icc);
    if (!profile) return std::nullopt;
    // The header's intent is the file's word: lcms2 indexes its tables by it unchecked, so
    // only the four intents that exist are asked about.
    const cmsUInt32Number header = cmsGetHeaderRenderingIntent(profile.get());
    for (const cmsUInt32Number intent : {cmsUInt32Number{INTENT_RELATIVE_COLORIMETRIC}, cmsUInt32Number{INTENT_PERCEPTUAL}, header})
        if (intent <= INTENT_ABSOLUTE_COLORIMETRIC && cmsIsIntentSupported(profile.get(), intent, LCMS_USED_AS_INPUT))
            return static_cast<VipsIntent>(intent);
    return std::nullopt;
}

std::vector<std::uint8_t> embedded_profile(const VImage& image)
{
    if (image.get_typeof(VIPS_META_ICC_NAME) == 0) return {};
    std::size_t size = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(image.get_blob(VIPS_META_ICC_NAME, &size));
    return {bytes, bytes + size};
}

}  // namespace

ColourPlan plan_colour(const VImage& image)
{
    ColourPlan plan;
    plan.cmyk = image.interpretation() == VIPS_INTERPRETATION_CMYK;
    const std::vector<std::uint8_t> icc = embedded_profile(image);
    const std::optional<VipsIntent> intent = icc.empty() ? std::nullopt : source_intent(icc);
    if (plan.cmyk) {
        if (intent) plan.intent = *intent;
    } else if (intent && !is_srgb_equivalent(icc)) {
        // sRGB-tagged photos, the common case, need nothing, nor does a profile that cannot
        // be applied at all.
        plan.profile = icc;
        plan.intent = *intent;
    }
    return plan;
}

VImage to_rgb8(VImage image, const ColourPlan& plan)
{
    if (plan.cmyk) {
        if (image.bands() > 4) image = image.extract_band(0, VImage::option()->set("n", 4));
        image = image.icc_transform("srgb", VImage::option()
                                                ->set("embedded", true)
                                                ->set("input_profile", "cmyk")
                                                ->set("intent", plan.intent)
                                                ->set("depth", 8));
    } else {
        if (image.has_alpha()) image = image.extract_band(0, VImage::option()->set("n", image.bands() - 1));
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    if (image.bands() > 3) image = image.extract_band(0, VImage::option()->set("n", 3));
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    if (image.bands() != 3) throw std::runtime_error("cannot convert this image to RGB");
    return image;
}

void convert_to_srgb(RgbImage& rgb, const ColourPlan& plan)
{
    if (plan.profile.empty()) return;
    try {
        VImage image = VImage::new_from_memory(rgb.pixels.data(), rgb.pixels.size(), rgb.width, rgb.height, 3,
                                               VIPS_FORMAT_UCHAR);
        vips_image_set_blob_copy(image.get_image(), VIPS_META_ICC_NAME, plan.profile.data(), plan.profile.size());
        image = image.icc_transform("srgb", VImage::option()->set("embedded", true)->set("intent", plan.intent)->set("depth", 8));
        if (image.bands() != 3 || image.format() != VIPS_FORMAT_UCHAR || image.width() != rgb.width ||
            image.height() != rgb.height)
            return;
        std::size_t size = 0;
        void* converted = image.write_to_memory(&size);
        if (size == rgb.pixels.size()) std::memcpy(rgb.pixels.data(), converted, size);
        g_free(converted);
    } catch (const vips::VError&) {
        forget_recovered_vips_error();
    }
}

}  // namespace imaging
