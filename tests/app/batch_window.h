// The main window on screen beside a scratch folder, for running batches as a user does:
// through the "Resize Photos" button, reading every box it shows.
#pragma once

#include "support/shown_app.h"
#include "window_driver.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

struct BatchWindow : testing::Test {
    std::vector<SeenBox> press_resize()
    {
        return boxes_shown_by([this] { button_with_text(app.root.get(), "Resize Photos")->click(); });
    }

    QString path(const QString& name) const { return dir.filePath(name); }

    // Every entry, hidden ones and folders included, so that a stray temporary file shows.
    QStringList entries_of(const QString& folder) const
    {
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                      QDir::Name);
    }

    QTemporaryDir dir;
    ShownApp shown;
    KestrovaApp& app = shown.app;
};

inline SeenBox done(int count, const QString& folder)
{
    return {QMessageBox::Information, "Done", QStringLiteral("Resized %1 photo(s) to %2").arg(count).arg(folder),
            false};
}

inline SeenBox errors(const QString& text) { return {QMessageBox::Critical, "Errors", text, false}; }

// The lines of the error box, when the first box is one.
inline QStringList error_lines(const std::vector<SeenBox>& boxes)
{
    if (boxes.empty() || boxes.front().title != "Errors") return {};
    return boxes.front().text.split('\n');
}
