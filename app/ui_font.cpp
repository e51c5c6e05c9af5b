#include "app/ui_font.h"

#include <QApplication>
#include <QFontDatabase>

QFont ui_font(int point_size, QFont::Weight weight)
{
    const QString preferred = QStringLiteral("Segoe UI");
    // Asking for a missing family would let font matching pick any face; the widgets' own
    // font is the one that looks at home on this desktop.
    QFont font = QFontDatabase::families().contains(preferred, Qt::CaseInsensitive)
                     ? QFont(preferred)
                     : QApplication::font();
    font.setPointSize(point_size);
    font.setWeight(weight);
    return font;
}
