// Photos dragged onto the main window from a file manager: they replace the selection as a
// dialog's choice does. Drops arriving while a batch runs never get here (live_wait.h).
#pragma once

#include <QList>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>

// The files that dropped URLs stand for, in the order given: a local file as it is; a local
// folder as the files directly in it whose names match photo_patterns(), in name order.
// Anything else (web addresses, say) is left out.
QStringList dropped_photos(const QList<QUrl>& urls);

// Lets `window` take drops that hold at least one local file or folder, handing each drop's
// dropped_photos to `take`. A drop is always taken as a copy, never as a move: a source that
// offers only a move is refused.
void accept_photo_drops(QWidget* window, std::function<void(const QStringList&)> take);
