#include "app/live_wait.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMetaObject>
#include <QWindow>

#include <atomic>
#include <exception>
#include <thread>

namespace {

// Everything a person does with mouse, keyboard, pen or finger; not paint, expose, moves,
// resizes, focus or the desktop's messages, which keep the window alive.
bool is_user_input(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::NonClientAreaMouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
    case QEvent::Gesture:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}

// The window itself, a control in it, or a menu opened from it (a window of its own whose
// parent is the menu bar). Input reaches the desktop window first and the control after, so
// both are recognised: dropping it at the window keeps a click from even moving the focus.
bool belongs_to(const QWidget* window, QObject* object)
{
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) {
        auto* desktop_window = qobject_cast<QWindow*>(object);
        if (!desktop_window) return false;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->windowHandle() == desktop_window) widget = top;
    }
    for (; widget; widget = widget->parentWidget())
        if (widget == window) return true;
    return false;
}

class InputDropper : public QObject {
public:
    InputDropper(QWidget* window, QEventLoop& loop, const std::function<void()>& stop)
        : window_(window), loop_(loop), stop_(stop)
    {
        qApp->installEventFilter(this);
    }
    ~InputDropper() override { qApp->removeEventFilter(this); }
    InputDropper(const InputDropper&) = delete;
    InputDropper& operator=(const InputDropper&) = delete;

    bool closed() const { return closed_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Close && watched == window_) {
            // Let the window close; the work is told to end as soon as it can.
            if (!closed_) stop_();
            closed_ = true;
            loop_.quit();
            return false;
        }
        if (!is_user_input(event->type()) || !belongs_to(window_, watched)) return false;
        // Claimed by the focused control, a key acts as no shortcut (the menu's, a button's
        // mnemonic); then the key itself is dropped.
        if (event->type() == QEvent::ShortcutOverride) event->accept();
        return true;
    }

private:
    QWidget* window_;
    QEventLoop& loop_;
    const std::function<void()>& stop_;
    bool closed_ = false;
};

}  // namespace

bool run_with_window_alive(QWidget* window, const std::function<void()>& work, const std::function<void()>& stop)
{
    QEventLoop loop;
    std::exception_ptr escaped;
    std::atomic<bool> ended{false};
    bool waited_to_the_end = false;
    {
        InputDropper dropper(window, loop, stop);
        std::thread worker([&] {
            try {
                work();
            } catch (...) {
                escaped = std::current_exception();
            }
            ended = true;
            // Queued, so it also ends a loop that has not started yet.
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        loop.exec();
        // The loop also ends when the program quits, with the window still open.
        waited_to_the_end = ended && !dropper.closed();
        if (!ended && !dropper.closed()) stop();
        worker.join();
    }
    if (escaped) std::rethrow_exception(escaped);
    return waited_to_the_end;
}
