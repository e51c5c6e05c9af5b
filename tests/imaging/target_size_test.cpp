#include "imaging/output/target_size.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

using imaging::web_size;

TEST(WebSize, CapsTheLongestEdgeAndNeverEnlarges)
{
    struct Case {
        int width, height, max_dimension, want_w, want_h;
    };
    for (const auto [width, height, max_dimension, want_w, want_h] :
         {Case{800, 600, 600, 600, 450},
          Case{600, 800, 600, 450, 600},          // portrait: the height is the edge capped
          Case{161, 120, 100, 99, 74},            // 100 / 161 in double times 161 truncates to 99
          Case{800, 450, 600, 600, 337},          // 337.5 truncated, not rounded
          Case{600, 450, 600, 600, 450},          // already at the target
          Case{300, 200, 600, 300, 200},          // smaller: never enlarged
          Case{4000, 3000, INT_MAX, 4000, 3000}}) {
        SCOPED_TRACE(testing::Message() << width << "x" << height << " at " << max_dimension);
        EXPECT_EQ(web_size(width, height, max_dimension), std::make_pair(want_w, want_h));
    }
}

// An empty edge is refused here, with a message naming the sizes, rather than left for the
// reducer to turn down later with a message that tells the user nothing.
TEST(WebSize, RefusesAnEmptyEdgeWithItsOwnMessage)
{
    struct Case {
        int width, height, max_dimension;
        const char* names;
    };
    for (const auto [width, height, max_dimension, names] :
         {Case{500, 2, 100, "cannot fit 500x2 into 100 pixels: the new size 100x0"},
          Case{800, 600, 0, "cannot fit 800x600 into 0 pixels"},
          Case{800, 600, -1, "cannot fit 800x600 into -1 pixels"}}) {
        SCOPED_TRACE(testing::Message() << width << "x" << height << " at " << max_dimension);
        std::string message = "(no failure)";
        try {
            web_size(width, height, max_dimension);
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        EXPECT_NE(message.find(names), std::string::npos) << message;
        EXPECT_NE(message.find("is empty"), std::string::npos) << message;
    }
}

}  // namespace
