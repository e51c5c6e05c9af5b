// Fonts of the headings and the credit line: "Segoe UI" where it is installed, otherwise the
// platform's own interface font at the same size and weight.
#pragma once

#include <QFont>

QFont ui_font(int point_size, QFont::Weight weight);
