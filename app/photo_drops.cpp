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

// Whether the window takes this drag: photos are only ever copied. A file manager that is
// answered "move" deletes the originals itself once the drop is done (Windows Explorer does so
// after a move it could not optimise), so the action is set to copy, whatever the source
// proposes, and a source that offers no copy is refused.
bool take_as_copy(QDropEvent* drag)
{
    if (!(drag->possibleActions() & Qt::CopyAction) || !has_local_file(drag->mimeData())) {
        drag->ignore();
        return false;
    }
    drag->setDropAction(Qt::CopyAction);
    drag->accept();
    return true;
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
        case QEvent::DragMove:
            take_as_copy(static_cast<QDropEvent*>(event));
            return true;
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            if (!take_as_copy(drop)) return true;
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
        for (const QString& name : folder.entryList(photo_patterns(), QDir::Files, QDir::Name | QDir::IgnoreCase))
            files << folder.filePath(name);
    }
    return files;
}

void accept_photo_drops(QWidget* window, std::function<void(const QStringList&)> take)
{
    window->setAcceptDrops(true);
    window->installEventFilter(new DropTaker(window, std::move(take)));
}
