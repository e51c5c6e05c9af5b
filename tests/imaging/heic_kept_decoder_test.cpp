// Photos converted one after another in one process: the decoder the first one leaves is taken
// by the next photo of the same configuration record, and must decode it exactly as a new
// decoder would, whatever parameter sets the first photo's own data carried.
#include "imaging/heic/heic_decode.h"
#include "imaging/input/decode.h"
#include "imaging/input/photo_gate.h"
#include "imaging/web_image.h"

#include "fixtures.h"
#include "heif_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace hb = heif_builder;
using vips::VImage;

// The parameter sets a photo's data carries: another picture parameter set (the same
// pictures decode blockier with it, without an error), or a sequence parameter set saying
// limited range (the same pictures come out brighter), with the record's picture set that
// depends on it.
struct InBand {
    const char* what;
    std::function<std::vector<hb::Bytes>(const hb::Bytes& record)> units;
};

TEST(KeptDecoder, NextPhotoDecodesAsIfAlone)
{
    hb::File single, grid;
    try {
        single = hb::single_item(fixtures::detailed_image(128, 96));
        grid = hb::grid_file(fixtures::detailed_image(128, 128), 64, 128, 128);
    } catch (const std::exception& e) {
        vips_error_clear();
        GTEST_SKIP() << "libvips cannot write HEIC on this machine: " << e.what();
    }
    const std::vector<InBand> sets = {
        {"picture parameter set",
         [](const hb::Bytes& record) {
             return std::vector<hb::Bytes>{hb::raised_init_qp(hb::record_units(record, 34).at(0), 10)};
         }},
        {"sequence parameter set",
         [](const hb::Bytes& record) {
             return std::vector<hb::Bytes>{hb::record_units(hb::limited_range(record), 33).at(0),
                                           hb::record_units(record, 34).at(0)};
         }},
    };
    fixtures::ScratchDir dir;
    const auto convert = [&](const hb::Bytes& bytes, const std::string& name) {
        fixtures::write_bytes(dir / name, bytes);
        ASSERT_TRUE(imaging::own_heic_layout(imaging::open_photo(dir / name)).has_value()) << name;
        // Two decoder threads: a single item's slices and a grid's tiles are decoded on both.
        ASSERT_TRUE(resize_for_web(dir / name, dir / "web.jpg", 1000, WebOutput{}, Sharing{{}, 2}));
    };
    for (const bool is_grid : {false, true}) {
        for (const InBand& in_band : sets) {
            for (const bool after_slice : {false, true}) {
                SCOPED_TRACE(std::string(is_grid ? "grid, " : "single item, ") + in_band.what +
                             (after_slice ? " after the slice" : " before the slice"));
                const hb::File& b = is_grid ? grid : single;
                hb::File a = b;
                hb::Item& first = a.items.at(is_grid ? 1 : 0);  // a grid's first tile
                ASSERT_EQ(first.properties[0].payload[21] & 3, 3) << "4-byte NAL unit lengths";
                const hb::Bytes units = hb::item_data(in_band.units(first.properties[0].payload));
                first.data.insert(after_slice ? first.data.end() : first.data.begin(), units.begin(), units.end());

                imaging::drop_kept_decoders();
                convert(hb::build(b), "b.heic");
                const std::vector<std::uint8_t> alone = fixtures::read_bytes(dir / "web.jpg");
                convert(hb::build(a), "a.heic");
                const std::vector<std::uint8_t> a_copy = fixtures::read_bytes(dir / "web.jpg");
                convert(hb::build(b), "b.heic");
                EXPECT_EQ(fixtures::read_bytes(dir / "web.jpg"), alone);
                // The set changes pictures: otherwise this would show nothing.
                if (!after_slice) {
                    EXPECT_NE(a_copy, alone);
                }
            }
        }
    }
    imaging::drop_kept_decoders();
}

}  // namespace
