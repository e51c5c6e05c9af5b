// EXIF Orientation values (1 to 8) as turns of a picture: which of them swap its axes, how two
// compose, and where a pixel of a turned picture was stored. Used to turn photos upright and to
// follow a HEIF file's own rotations and mirrors.
#pragma once

namespace imaging {

inline bool swaps_axes(int orientation) { return orientation >= 5 && orientation <= 8; }

// The turn of a, then that of b; values out of range count as 1.
int then(int a, int b);

// The stored pixel (sx, sy) shown at (x, y) of a w x h picture turned by `orientation` (1 to 8).
void stored_position(int orientation, int x, int y, int w, int h, int& sx, int& sy);

}  // namespace imaging
