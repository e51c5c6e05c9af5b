// The named target sizes offered in the window, and the rule that turns the size
// choice and the custom text into the longest edge handed to every conversion.
#pragma once

#include <QString>

#include <array>
#include <string_view>
#include <utility>

// Radio-button order. Two presets share one size on purpose.
inline constexpr std::array<std::pair<std::string_view, int>, 4> WEB_PRESETS{{
    {"Hero / Large", 1920},
    {"Content / Medium", 1200},
    {"Thumbnail / Small", 600},
    {"Social Share", 1200},
}};

inline constexpr std::string_view CUSTOM_SIZE_CHOICE = "Custom";
inline constexpr std::string_view INITIAL_SIZE_CHOICE = "Content / Medium";
inline constexpr std::string_view INITIAL_CUSTOM_SIZE = "1200";

// The target for a size choice ("Custom" or a preset name) and the custom text.
// Never fails: text that is not a whole number, or a choice that names no preset, gives 1200.
// Custom values are not range-checked (0 and negatives come back as they are and make
// conversions fail); values beyond int saturate.
int max_dimension_for(const QString& size_choice, const QString& custom_text);
