// AVIF files that turn, crop and mirror themselves, put together box by box around a picture
// that libheif's AV1 encoder codes, with the item's properties listed in either order: the
// size (ispe) before the transforms, as encoders usually write it, or after them, as some do.
#include "imaging/web_image.h"

#include "fixtures.h"
#include "heif_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace hb = heif_builder;
using fixtures::load;
using fixtures::pixel;
using fixtures::ScratchDir;
using vips::VImage;

// Four flat quadrants of different colours, so that every turn and mirror shows.
VImage quadrants(int width, int height)
{
    const auto flat = [](int w, int h, std::vector<double> colour) {
        return (VImage::black(w, h, VImage::option()->set("bands", 3)) + colour).cast(VIPS_FORMAT_UCHAR);
    };
    const int w = width / 2, h = height / 2;
    return flat(width, height, {30, 60, 200})
        .insert(flat(w, h, {220, 40, 40}), 0, 0)
        .insert(flat(w, h, {40, 200, 60}), w, 0)
        .insert(flat(w, h, {240, 230, 50}), 0, h);
}

std::vector<double> centre_of(const VImage& image, double fx, double fy)
{
    return pixel(image, static_cast<int>(fx * image.width()), static_cast<int>(fy * image.height()));
}

// The same turned, cropped or mirrored picture whichever order its properties come in: as
// libheif decodes the file that gives the size first, and byte for byte the same copy.
TEST(Avif, TransformsWhateverOrderThePropertiesComeIn)
{
    constexpr int width = 128, height = 96;
    hb::Coded coded;
    try {
        coded = hb::encode_av1(quadrants(width, height), 90);
    } catch (const vips::VError& e) {
        GTEST_SKIP() << "libheif cannot write AVIF here: " << e.what();
    }
    struct Case {
        const char* name;
        std::vector<hb::Property> transforms;
    };
    const std::vector<Case> cases = {
        {"turned", {hb::irot(90)}},
        {"cropped", {hb::clap(80, 1, 48, 1, 8, 1, -6, 1)}},
        {"cropped_turned_mirrored", {hb::clap(80, 1, 48, 1, 8, 1, -6, 1), hb::irot(270), hb::imir(1)}},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> copies[2];
        VImage shown;
        for (bool size_first : {true, false}) {
            hb::Item item;
            item.id = 1;
            item.type = "av01";
            item.properties = {hb::av1c(coded.hvcc)};
            if (size_first) item.properties.push_back(hb::ispe(width, height));
            item.properties.insert(item.properties.end(), c.transforms.begin(), c.transforms.end());
            if (!size_first) item.properties.push_back(hb::ispe(width, height));
            item.data = coded.data;
            hb::File file;
            file.brand = "avif";
            file.primary = 1;
            file.items = {item};
            const auto in = dir / (std::string(c.name) + (size_first ? "_size_first.avif" : "_size_last.avif"));
            fixtures::write_bytes(in, hb::build(file));
            if (size_first) shown = load(in);
            const auto out = dir / "web.jpg";
            ASSERT_TRUE(resize_for_web(in, out, 1000)) << (size_first ? "size first" : "size last");
            copies[size_first ? 0 : 1] = fixtures::read_bytes(out);
        }
        EXPECT_EQ(copies[0], copies[1]);
        const VImage web = VImage::new_from_buffer(copies[1].data(), copies[1].size(), "");
        ASSERT_EQ(web.width(), shown.width());
        ASSERT_EQ(web.height(), shown.height());
        for (const auto& [fx, fy] : {std::pair{0.15, 0.15}, {0.85, 0.15}, {0.15, 0.85}, {0.85, 0.85}}) {
            const std::vector<double> got = centre_of(web, fx, fy), want = centre_of(shown, fx, fy);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 12) << "at " << fx << "," << fy << " channel " << k;
        }
    }
}

}  // namespace
