#include "app/live_wait.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMetaObject>
#include <QMouseEvent>
#include <QScrollBar>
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

// The widget an event goes to, or for a desktop window the top-level widget it shows.
QWidget* widget_of(QObject* object)
{
    if (auto* widget = qobject_cast<QWidget*>(object)) return widget;
    auto* desktop_window = qobject_cast<QWindow*>(object);
    if (!desktop_window) return nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->windowHandle() == desktop_window) return top;
    return nullptr;
}

// The window itself, a control in it, or a menu opened from it (a window of its own whose
// parent is the menu bar). Input reaches the desktop window first and the control after, so
// both are recognised: dropping it at the window keeps a click from even moving the focus.
bool belongs_to(const QWidget* window, QObject* object)
{
    for (QWidget* widget = widget_of(object); widget; widget = widget->parentWidget())
        if (widget == window) return true;
    return false;
}

// A scroll bar of a scroll area: what it does moves the view and nothing that a control holds.
bool is_view_scroll_bar(const QWidget* widget)
{
    if (!qobject_cast<const QScrollBar*>(widget)) return false;
    for (QWidget* above = widget->parentWidget(); above; above = above->parentWidget())
        if (auto* area = qobject_cast<QAbstractScrollArea*>(above))
            return area->verticalScrollBar() == widget || area->horizontalScrollBar() == widget;
    return false;
}

bool is_view_port(const QWidget* widget)
{
    auto* area = widget->parentWidget() ? qobject_cast<QAbstractScrollArea*>(widget->parentWidget()) : nullptr;
    return area && area->viewport() == widget;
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
        if (event->type() == QEvent::Wheel) return !lets_wheel_through(watched, event);
        if (is_mouse(event->type()) && on_scroll_bar(watched, static_cast<QMouseEvent*>(event))) return false;
        // Claimed by the focused control, a key acts as no shortcut (the menu's, a button's
        // mnemonic); then the key itself is dropped.
        if (event->type() == QEvent::ShortcutOverride) event->accept();
        return true;
    }

private:
    static bool is_mouse(QEvent::Type type)
    {
        return type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
               type == QEvent::MouseButtonDblClick || type == QEvent::MouseMove;
    }

    // The wheel still scrolls the form, so that the user can look at any part of it. It reaches
    // the desktop window, then the control under the pointer, then each one above it in turn
    // until one takes it: the controls are passed over (ignored and held back, so it climbs on)
    // and the scroll area's viewport and scroll bars take it.
    static bool lets_wheel_through(QObject* watched, QEvent* event)
    {
        QWidget* widget = qobject_cast<QWidget*>(watched);
        if (!widget || is_view_port(widget) || is_view_scroll_bar(widget)) return true;
        event->ignore();
        return false;
    }

    // The scroll bars take the mouse as ever: a press on one, the drag that follows (wherever
    // the pointer goes, until the buttons are up) and the pointer passing over one.
    bool on_scroll_bar(QObject* watched, const QMouseEvent* mouse)
    {
        QWidget* widget = qobject_cast<QWidget*>(watched);
        if (!widget) {
            // The desktop window, before Qt hands the event to the control under the pointer.
            QWidget* top = widget_of(watched);
            const bool over_bar = top == window_ && is_view_scroll_bar(top->childAt(mouse->position().toPoint()));
            if (mouse->type() == QEvent::MouseButtonPress && over_bar) dragging_bar_ = true;
            const bool through = over_bar || dragging_bar_;
            if (mouse->type() == QEvent::MouseButtonRelease && mouse->buttons() == Qt::NoButton) dragging_bar_ = false;
            return through;
        }
        return is_view_scroll_bar(widget);
    }

    QWidget* window_;
    QEventLoop& loop_;
    const std::function<void()>& stop_;
    bool closed_ = false;
    bool dragging_bar_ = false;  // a press on a scroll bar whose buttons are not all up yet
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
