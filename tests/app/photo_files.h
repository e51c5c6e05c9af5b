// Small image files the tests write for themselves, and reading back what the program wrote.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QSize>
#include <QString>

// A plain image of that size: PNG when the name ends in ".png", JPEG otherwise (the program
// recognises photos by content, so any name works).
void write_photo(const QString& path, int width, int height, QColor colour = QColor(200, 120, 40));
// Random pixels, so that even a small photo makes a large JPEG.
void write_noisy_photo(const QString& path, int width, int height);
void write_not_a_photo(const QString& path);

QSize image_size(const QString& path);  // invalid when the file is not a readable image
QColor centre_colour(const QString& path);  // invalid when the file is not a readable image
QByteArray file_bytes(const QString& path);
