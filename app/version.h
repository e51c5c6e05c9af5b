// The program's version and its maker's web address, as fixed when the program is built.
#pragma once

#include <string_view>

// Both come from the build (CMake's project version and the ZEPHRANE_URL cache variable).
inline constexpr std::string_view APP_VERSION = KESTROVA_VERSION;
inline constexpr std::string_view ZEPHRANE_URL = KESTROVA_ZEPHRANE_URL;
