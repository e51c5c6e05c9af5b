/*
 * Writes small files at the paths the tests ask for and reads files back for checking. The writers
 * create missing parent folders first and report a failed write as a fatal test failure; the
 * readers return an invalid or empty value instead and leave the verdict to the caller.
 */
#include "photo_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace {

void save(const QImage& image, const QString& path)
{
    QDir().mkpath(QFileInfo(path).path());
    const char* format = path.endsWith(QLatin1String(".png"), Qt::CaseInsensitive) ? "PNG" : "JPEG";
    // A fatal assertion returns only from this function, so the calling test runs on unless it
    // checks for the failure itself.
    ASSERT_TRUE(image.save(path, format)) << path.toStdString();
}

}  // namespace

void write_photo(const QString& path, int width, int height, QColor colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    save(image, path);
}

void write_noisy_photo(const QString& path, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    // The fixed seed gives the same pixels on every run.
    QRandomGenerator random(42);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.setPixel(x, y, random.generate() | 0xff000000u);
    save(image, path);
}

void write_not_a_photo(const QString& path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write("a few words, no pixels\n");
}

QSize image_size(const QString& path)
{
    QImageReader reader(path);
    // The bytes decide the format, so a misleading file ending does no harm.
    reader.setDecideFormatFromContent(true);
    return reader.canRead() ? reader.size() : QSize();
}

QColor centre_colour(const QString& path)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    const QImage image = reader.read();
    return image.isNull() ? QColor() : image.pixelColor(image.width() / 2, image.height() / 2);
}

QByteArray file_bytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
