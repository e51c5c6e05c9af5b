#include "imaging/colour/colour.h"

#include "imaging/common/vips_errors.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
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
                                                ->set("black_point_compensation", true)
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

namespace {

// A transform from an embedded profile to sRGB, made as libvips' icc_transform to "srgb" makes
// it: its own sRGB profile, 8-bit RGB in and out, no 1-pixel cache (so that threads can share
// it). Kept for the photos that follow, as a phone's photos share one profile: made for each
// photo, through libvips, it cost some 20 ms of a 300 ms conversion, more than applying it to a
// web copy, and on a thread of libvips' own that the conversion waited for.
struct SrgbTransform {
    std::vector<std::uint8_t> profile;
    VipsIntent intent;
    cmsHTRANSFORM transform = nullptr;  // none: the profile cannot be applied

    SrgbTransform(const std::vector<std::uint8_t>& icc, VipsIntent rendering) : profile(icc), intent(rendering) {}
    ~SrgbTransform()
    {
        if (transform) cmsDeleteTransform(transform);
    }
    SrgbTransform(const SrgbTransform&) = delete;
    SrgbTransform& operator=(const SrgbTransform&) = delete;
};

constexpr std::size_t KEPT_TRANSFORMS = 4;
std::mutex transforms_mutex;
std::vector<std::shared_ptr<const SrgbTransform>> kept_transforms;  // the latest used last

std::vector<std::uint8_t> srgb_profile()
{
    VipsBlob* blob = nullptr;
    if (vips_profile_load("srgb", &blob, nullptr) != 0 || !blob) {
        forget_recovered_vips_error();
        return {};
    }
    std::size_t size = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(vips_blob_get(blob, &size));
    std::vector<std::uint8_t> profile(bytes, bytes + size);
    vips_area_unref(reinterpret_cast<VipsArea*>(blob));
    return profile;
}

std::shared_ptr<const SrgbTransform> transform_for(const ColourPlan& plan)
{
    // Made under the lock: the photos that want the same one wait for it rather than each
    // making its own.
    std::lock_guard lock(transforms_mutex);
    for (auto it = kept_transforms.begin(); it != kept_transforms.end(); ++it) {
        if ((*it)->intent == plan.intent && (*it)->profile == plan.profile) {
            std::shared_ptr<const SrgbTransform> found = *it;
            kept_transforms.erase(it);
            kept_transforms.push_back(found);
            return found;
        }
    }
    auto made = std::make_shared<SrgbTransform>(plan.profile, plan.intent);
    static const std::vector<std::uint8_t> srgb = srgb_profile();
    const Profile in = open_profile(plan.profile), out = open_profile(srgb);
    // libvips takes only a profile of RGB for RGB pixels.
    if (in && out && cmsGetColorSpace(in.get()) == cmsSigRgbData) {
        made->transform = cmsCreateTransform(in.get(), TYPE_RGB_8, out.get(), TYPE_RGB_8,
                                             static_cast<cmsUInt32Number>(plan.intent), cmsFLAGS_NOCACHE);
    }
    if (!made->transform) forget_recovered_vips_error();  // lcms2 reports through libvips' text
    kept_transforms.push_back(made);
    if (kept_transforms.size() > KEPT_TRANSFORMS) kept_transforms.erase(kept_transforms.begin());
    return made;
}

}  // namespace

void convert_to_srgb(RgbImage& rgb, const ColourPlan& plan)
{
    if (plan.profile.empty()) return;
    const std::shared_ptr<const SrgbTransform> srgb = transform_for(plan);
    if (!srgb->transform) return;
    constexpr std::size_t CHUNK = 4096;  // pixels at a time, through a buffer of its own
    std::uint8_t converted[CHUNK * 3];
    const std::size_t pixels = rgb.pixels.size() / 3;
    for (std::size_t from = 0; from < pixels; from += CHUNK) {
        const std::size_t n = std::min(CHUNK, pixels - from);
        cmsDoTransform(srgb->transform, rgb.pixels.data() + 3 * from, converted, static_cast<cmsUInt32Number>(n));
        std::memcpy(rgb.pixels.data() + 3 * from, converted, 3 * n);
    }
}

void drop_kept_transforms()
{
    std::vector<std::shared_ptr<const SrgbTransform>> dropped;  // freed outside the lock
    std::lock_guard lock(transforms_mutex);
    dropped.swap(kept_transforms);
}

}  // namespace imaging
