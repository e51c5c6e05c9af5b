#include "imaging/common/turns.h"

#include <array>

namespace imaging {
namespace {

// Orientation as the 2x2 matrix that takes a direction in the stored picture to the upright
// one (y pointing down), indexed by EXIF value.
using Matrix = std::array<int, 4>;  // {a, b, c, d}: x' = a x + b y, y' = c x + d y
constexpr Matrix ORIENTATIONS[9] = {
    {1, 0, 0, 1},                                                   // (unused)
    {1, 0, 0, 1},   {-1, 0, 0, 1}, {-1, 0, 0, -1}, {1, 0, 0, -1},   // 1 to 4
    {0, 1, 1, 0},   {0, -1, 1, 0}, {0, -1, -1, 0}, {0, 1, -1, 0},   // 5 to 8
};

}  // namespace

int then(int a, int b)
{
    const Matrix& x = ORIENTATIONS[a >= 1 && a <= 8 ? a : 1];
    const Matrix& y = ORIENTATIONS[b >= 1 && b <= 8 ? b : 1];
    const Matrix m = {y[0] * x[0] + y[1] * x[2], y[0] * x[1] + y[1] * x[3], y[2] * x[0] + y[3] * x[2],
                      y[2] * x[1] + y[3] * x[3]};
    for (int o = 1; o <= 8; ++o)
        if (ORIENTATIONS[o] == m) return o;
    return 1;  // not reached: the eight form a group
}

void stored_position(int orientation, int x, int y, int w, int h, int& sx, int& sy)
{
    const Matrix& m = ORIENTATIONS[orientation];
    const bool swap = orientation >= 5;
    const int turned_w = swap ? h : w, turned_h = swap ? w : h;
    // With doubled coordinates about the centres, the inverse of each matrix is its transpose.
    const int u = 2 * x - (turned_w - 1), v = 2 * y - (turned_h - 1);
    sx = (m[0] * u + m[2] * v + (w - 1)) / 2;
    sy = (m[1] * u + m[3] * v + (h - 1)) / 2;
}

}  // namespace imaging
