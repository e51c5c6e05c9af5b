// The file names the program takes for photos: the photo dialog's "Images" filter, and the
// files that a folder dropped onto the window contributes. Matched in any letter case.
#pragma once

#include <QStringList>

inline QStringList image_patterns()
{
    return {QStringLiteral("*.jpg"), QStringLiteral("*.jpeg"), QStringLiteral("*.png"), QStringLiteral("*.heic")};
}
