#include "app/photo_drops.h"

#include "app/action_guard.h"
#include "app/image_patterns.h"

#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>

#include <algorithm>
#include <utility>

namespace {

bool has_local_file(const QMimeData* mime)
{
    const QList<QUrl> urls = mime->urls();
    return std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
}

// The window's own handlers cannot be overridden without a subclass, so drops are taken here.
class DropTaker : public QObject {
public:
    DropTaker(QWidget* window, std::function<void(const QStringList&)> take)
        : QObject(window), take_(std::move(take))
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* drag = static_cast<QDropEvent*>(event);
            if (has_local_file(drag->mimeData())) drag->acceptProposedAction();
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            if (!has_local_file(drop->mimeData())) return true;
            drop->acceptProposedAction();
            guarded([&] { take_(dropped_photos(drop->mimeData()->urls())); })();
            return true;
        }
        default:
            return QObject::eventFilter(watched, event);
        }
    }

private:
    std::function<void(const QStringList&)> take_;
};

}  // namespace

QStringList dropped_photos(const QList<QUrl>& urls)
{
    QStringList files;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        if (!QFileInfo(path).isDir()) {
            files << path;
            continue;
        }
        // Without QDir::CaseSensitive the patterns match in any letter case.
        const QDir folder(path);
        for (const QString& name : folder.entryList(image_patterns(), QDir::Files, QDir::Name | QDir::IgnoreCase))
            files << folder.filePath(name);
    }
    return files;
}

void accept_photo_drops(QWidget* window, std::function<void(const QStringList&)> take)
{
    window->setAcceptDrops(true);
    window->installEventFilter(new DropTaker(window, std::move(take)));
}
