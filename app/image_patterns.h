// The file names of every photo kind the program reads (HEIC/HEIF, JPEG, PNG, WebP, TIFF, GIF):
// the files that a folder dropped onto the window contributes. Matched in any letter case.
// The photo dialog's filters are its own (file_choosers.cpp); files are still recognised by
// their content, so a name only decides what a dropped folder offers.
#pragma once

#include <QStringList>

inline QStringList photo_patterns()
{
    return {
        QStringLiteral("*.heic"), QStringLiteral("*.heif"), QStringLiteral("*.hif"),
        QStringLiteral("*.jpg"),  QStringLiteral("*.jpeg"), QStringLiteral("*.jpe"), QStringLiteral("*.jfif"),
        QStringLiteral("*.png"),  QStringLiteral("*.webp"), QStringLiteral("*.tif"), QStringLiteral("*.tiff"),
        QStringLiteral("*.gif"),
    };
}
