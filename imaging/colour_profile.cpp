/*
 * Tells whether an embedded ICC profile amounts to sRGB, and converts pixels through a profile
 * that does not. The test compares the profile's colorants and tone curves, read with Little CMS,
 * against a built-in sRGB profile. The conversion runs in libvips and copies its result back only
 * at the very end, so a failure leaves the caller's pixels as they were.
 */
#include "imaging/colour_profile.h"

#include <vips/vips8>

#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace imaging {
namespace {

struct ProfileCloser {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

// A null tag counts as different. Red X is about 0.436 in sRGB but 0.515 in Display P3, far beyond
// the tolerance.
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
    // The 257 samples include both ends, 0 and 1; one gap over half an 8-bit step, about 0.00196,
    // makes the curves differ.
    for (int i = 0; i <= 256; ++i) {
        const float v = static_cast<float>(i) / 256.0f;
        if (std::abs(cmsEvalToneCurveFloat(x, v) - cmsEvalToneCurveFloat(y, v)) > 0.5f / 255.0f) return false;
    }
    return true;
}

}  // namespace

bool is_srgb_equivalent(const std::vector<std::uint8_t>& icc)
{
    const Profile profile(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
    if (!profile || cmsGetColorSpace(profile.get()) != cmsSigRgbData || !cmsIsMatrixShaper(profile.get()))
        return false;
    const Profile srgb(cmsCreate_sRGBProfile());
    if (!srgb) return false;
    // The pointers from cmsReadTag belong to the profiles, so both must stay open through these
    // loops.
    for (const cmsTagSignature tag : {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag})
        if (!same_xyz(cmsReadTag(profile.get(), tag), cmsReadTag(srgb.get(), tag))) return false;
    for (const cmsTagSignature tag : {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag})
        if (!same_curve(cmsReadTag(profile.get(), tag), cmsReadTag(srgb.get(), tag))) return false;
    return true;
}

void convert_to_srgb(std::vector<std::uint8_t>& rgb, int width, int height, const std::vector<std::uint8_t>& icc)
{
    using vips::VImage;
    try {
        // libvips reads these pixels in place, so rgb must not be resized while image is in use.
        VImage image = VImage::new_from_memory(rgb.data(), rgb.size(), width, height, 3, VIPS_FORMAT_UCHAR);
        vips_image_set_blob_copy(image.get_image(), VIPS_META_ICC_NAME, icc.data(), icc.size());
        image = image.icc_transform("srgb", VImage::option()
                                                ->set("embedded", true)
                                                ->set("intent", VIPS_INTENT_RELATIVE)
                                                ->set("depth", 8));
        if (image.bands() != 3 || image.format() != VIPS_FORMAT_UCHAR || image.width() != width ||
            image.height() != height)
            return;
        std::size_t size = 0;
        // The transform still reads from rgb while it is evaluated here, so the result gets its
        // own buffer first.
        void* converted = image.write_to_memory(&size);
        if (size == rgb.size()) std::memcpy(rgb.data(), converted, size);
        g_free(converted);
    } catch (const vips::VError&) {
        vips_error_clear();
    }
}

}  // namespace imaging
