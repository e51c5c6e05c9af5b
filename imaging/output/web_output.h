// What every web copy is made as: its JPEG quality, the density written in its JFIF header and
// the end of its file name. One value holds them, so that a setting of the output is declared
// here alone; the conversion (web_image.h) and the batch (batch.h) take it from here.
#pragma once

inline constexpr int WEB_DPI = 72;

struct WebOutput {
    int quality = 90;                    // libjpeg's 1 to 100
    int dpi = WEB_DPI;                   // JFIF density, dots per inch
    const char* name_suffix = "_web.jpg";  // "<stem><name_suffix>" in the output folder
};
