/*
 * Pins down how a size choice and the custom text become the longest side in pixels. Each row of
 * the tables goes through one parameterized test that calls max_dimension_for, grouped into
 * presets, custom texts that are accepted and custom texts that are rejected. Whatever is not
 * understood ends at 1200, the same value the window starts with.
 */
#include "app/size_presets.h"

#include <gtest/gtest.h>

#include <climits>

TEST(SizePresets, TableOrderAndInitialChoice)
{
    // Fatal, because the lines below index up to the fourth entry.
    ASSERT_EQ(WEB_PRESETS.size(), 4u);
    EXPECT_EQ(WEB_PRESETS[0].first, "Hero / Large");
    EXPECT_EQ(WEB_PRESETS[1].first, "Content / Medium");
    EXPECT_EQ(WEB_PRESETS[2].first, "Thumbnail / Small");
    EXPECT_EQ(WEB_PRESETS[3].first, "Social Share");
    // Only data() is passed on, without a length, so both constants must end in a null character.
    EXPECT_EQ(max_dimension_for(QString::fromUtf8(INITIAL_SIZE_CHOICE.data()),
                                QString::fromUtf8(INITIAL_CUSTOM_SIZE.data())),
              1200);
}

struct SizeCase {
    const char* choice;
    const char* custom;  // UTF-8
    int expected;
};

class MaxDimension : public testing::TestWithParam<SizeCase> {};

TEST_P(MaxDimension, FollowsTheRule)
{
    const SizeCase& c = GetParam();
    EXPECT_EQ(max_dimension_for(QString::fromUtf8(c.choice), QString::fromUtf8(c.custom)), c.expected)
        << "choice '" << c.choice << "', custom '" << c.custom << "'";
}

// A preset ignores the custom text. Names must match exactly: "custom" and "Custom " are unknown
// choices and give 1200, not the 800 beside them.
INSTANTIATE_TEST_SUITE_P(
    Presets, MaxDimension,
    testing::Values(SizeCase{"Hero / Large", "800", 1920}, SizeCase{"Content / Medium", "5", 1200},
                    SizeCase{"Thumbnail / Small", "", 600}, SizeCase{"Social Share", "9", 1200},
                    SizeCase{"Nonexistent", "800", 1200}, SizeCase{"custom", "800", 1200},
                    SizeCase{"Custom ", "800", 1200}));

// Outer whitespace, a sign, single underscores between digits and any script's decimal digits are
// accepted. Values beyond int are clamped, so 2147483648 becomes INT_MAX. Zero and negative
// numbers come back unchanged, so a caller must expect them.
INSTANTIATE_TEST_SUITE_P(
    CustomAccepted, MaxDimension,
    testing::Values(SizeCase{"Custom", "800", 800}, SizeCase{"Custom", "  800  ", 800},
                    SizeCase{"Custom", "\t800\n", 800}, SizeCase{"Custom", "+800", 800},
                    SizeCase{"Custom", "1_200", 1200}, SizeCase{"Custom", "1_2_0_0", 1200},
                    SizeCase{"Custom", "007", 7}, SizeCase{"Custom", "0", 0},
                    SizeCase{"Custom", "-5", -5}, SizeCase{"Custom", "-0", 0},
                    SizeCase{"Custom", "\xef\xbc\x98\xef\xbc\x90\xef\xbc\x90", 800},        // full-width 800
                    SizeCase{"Custom", "\xd9\xa8\xd9\xa0\xd9\xa0", 800},                    // Arabic-Indic 800
                    SizeCase{"Custom", "\xf0\x9d\x9f\x96\xf0\x9d\x9f\x8e\xf0\x9d\x9f\x8e", 800},  // math digits, outside the BMP
                    SizeCase{"Custom", "\xe3\x80\x80" "640" "\xc2\xa0", 640},               // ideographic and no-break space
                    SizeCase{"Custom", "99999999999999999999", INT_MAX},
                    SizeCase{"Custom", "-99999999999999999999", INT_MIN},
                    SizeCase{"Custom", "2147483648", INT_MAX}, SizeCase{"Custom", "-2147483648", INT_MIN}));

// One bad character rejects the whole text, with no partial reading: "800px" gives 1200, not 800.
// Underscores may not lead, trail or double.
INSTANTIATE_TEST_SUITE_P(
    CustomRejected, MaxDimension,
    testing::Values(SizeCase{"Custom", "", 1200}, SizeCase{"Custom", "   ", 1200},
                    SizeCase{"Custom", "800px", 1200}, SizeCase{"Custom", "800.5", 1200},
                    SizeCase{"Custom", "12.5", 1200}, SizeCase{"Custom", "8e2", 1200},
                    SizeCase{"Custom", "0x10", 1200}, SizeCase{"Custom", "8 00", 1200},
                    SizeCase{"Custom", "+", 1200}, SizeCase{"Custom", "-", 1200},
                    SizeCase{"Custom", "+-5", 1200}, SizeCase{"Custom", "- 5", 1200},
                    SizeCase{"Custom", "_100", 1200}, SizeCase{"Custom", "100_", 1200},
                    SizeCase{"Custom", "1__00", 1200}, SizeCase{"Custom", "\xc2\xb2", 1200}));  // superscript two
