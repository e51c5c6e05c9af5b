// The window while a batch runs: it goes on handling events (timers, the counts on its label),
// drops what the user does to it, and a close stops the photos converting and ends the program.
// The batch converts for real, but each photo first waits for what the test does meanwhile.
#include "batch_window.h"
#include "imaging/work/decode_watch.h"
#include "photo_files.h"

#include <QApplication>
#include <QFileInfo>
#include <QMenuBar>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>
#include <QtTest/qtestspontaneevent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A bound that only ends a wait for something that never comes.
constexpr auto GUARD = 10s;

// From a converting thread: runs `action` on the user-interface thread and waits for it.
// False when the event loop did not run it in time; it is then never run.
bool on_ui_thread(const std::function<void()>& action)
{
    struct Call {
        std::mutex mutex;
        bool given_up = false;
        std::promise<void> done;
    };
    auto call = std::make_shared<Call>();
    std::future<void> done = call->done.get_future();
    QMetaObject::invokeMethod(
        qApp,
        [call, action] {
            std::lock_guard lock(call->mutex);
            if (call->given_up) return;
            action();
            call->done.set_value();
        },
        Qt::QueuedConnection);
    if (done.wait_for(GUARD) == std::future_status::ready) return true;
    std::lock_guard lock(call->mutex);
    call->given_up = true;
    return done.wait_for(0s) == std::future_status::ready;
}

// Each photo converts for real after `before(name)` has run on the converting thread.
PhotoConverter converter_calling(std::function<void(const std::string& name)> before)
{
    return [before = std::move(before)](const fs::path& input, const fs::path& output, int max_dimension,
                                        const WebOutput& web, const Sharing& sharing) {
        before(input.filename().string());
        convert_for_web(input, output, max_dimension, web, sharing);
    };
}

// The wheel turned over `widget` as the desktop delivers it: to the window's desktop window,
// which hands it to the control under the pointer.
void wheel_over(QWidget* widget, int angle)
{
    QWidget* window = widget->window();
    const QPointF at = widget->mapTo(window, widget->rect().center());
    QWheelEvent wheel(at, window->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    qApp->notify(window->windowHandle(), &wheel);
}

// A click at `at` in `widget`, delivered the same way.
void click_in(QWidget* widget, QPoint at)
{
    QTest::mouseClick(widget->window()->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      widget->mapTo(widget->window(), at));
}

// Whether each control of the form, and the menu bar, is enabled, by name.
std::map<QString, bool> enabled_controls(QWidget* window)
{
    std::map<QString, bool> enabled;
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(window)) continue;
        enabled[shown_words(button->text())] = button->isEnabled();
    }
    for (const char* name : {"Custom:", "Output folder:"}) enabled[name] = field_named(window, name)->isEnabled();
    enabled["menu"] = qobject_cast<QMainWindow*>(window)->menuBar()->isEnabled();
    return enabled;
}

std::map<QString, bool> all_controls(QWidget* window, bool on)
{
    std::map<QString, bool> all = enabled_controls(window);
    for (auto& entry : all) entry.second = on;
    return all;
}

struct LiveBatch : BatchWindow {
    // `count` small photos p1.jpg ... into the selection, "out" as the folder, one job at a
    // time so that "while photo 2 converts" means one moment.
    void select_photos(int count)
    {
        for (int i = 1; i <= count; ++i) {
            const QString name = QStringLiteral("p%1.jpg").arg(i);
            write_photo(path(name), 40, 30);
            app.selected_files << path(name);
        }
        app.output_var = path("out");
        app.batch_settings.jobs = 1;
    }
};

TEST_F(LiveBatch, EventsGoOnWhileInputToTheWindowIsDropped)
{
    select_photos(3);
    std::mutex mutex;
    std::vector<std::string> started;
    std::vector<QString> labels;  // the label as each photo starts
    std::atomic<bool> timer_fired{false};
    bool all_ran = true;
    bool dropped = false;
    bool tried = false;  // once: a second batch let through must not nest a third
    app.batch_settings.convert = converter_calling([&](const std::string& name) {
        {
            std::lock_guard lock(mutex);
            started.push_back(name);
        }
        all_ran = on_ui_thread([&] { labels.push_back(app.file_label->text()); }) && all_ran;
        if (name != "p2.jpg" || std::exchange(tried, true)) return;

        all_ran = on_ui_thread([&] { QTimer::singleShot(1, [&] { timer_fired = true; }); }) && all_ran;
        for (const auto until = std::chrono::steady_clock::now() + GUARD;
             !timer_fired && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(1ms);

        // What a user might try while the batch runs: each would change something, or start
        // a second batch, if it got through.
        all_ran = on_ui_thread([&] {
            QWidget* window = app.root.get();
            QTest::mouseClick(button_with_text(window, "Resize Photos"), Qt::LeftButton);
            QTest::mouseClick(button_with_text(window, "Hero / Large (1920px)"), Qt::LeftButton);
            QLineEdit* custom = field_named(window, "Custom:");
            custom->setFocus();
            QTest::keyClicks(custom, "9");
            QTest::keyClick(custom, Qt::Key_Return);
            QTest::keyClick(custom, Qt::Key_H, Qt::AltModifier);
            dropped = drop_onto(window, {QUrl::fromLocalFile(path("p1.jpg"))});
        }) && all_ran;
    });

    const std::vector<SeenBox> boxes = press_resize();
    QTest::qWait(50);  // anything dropped input had queued would act now

    EXPECT_TRUE(all_ran);
    EXPECT_TRUE(timer_fired);
    EXPECT_EQ(boxes, std::vector<SeenBox>({done(3, path("out"))}));
    EXPECT_EQ(started, (std::vector<std::string>{"p1.jpg", "p2.jpg", "p3.jpg"}));
    EXPECT_EQ(labels, (std::vector<QString>{"Resizing: 0 of 3 done, 0%", "Resizing: 1 of 3 done, 33%",
                                             "Resizing: 2 of 3 done, 66%"}));
    EXPECT_EQ(app.file_label->text(), "3 file(s) selected");
    EXPECT_EQ(app.custom_var.value(), "1200");
    EXPECT_EQ(app.size_var.value(), "Content / Medium");
    EXPECT_FALSE(dropped);
    EXPECT_EQ(app.selected_files, QStringList({path("p1.jpg"), path("p2.jpg"), path("p3.jpg")}));
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);  // no menu opened
    EXPECT_EQ(entries_of(path("out")), QStringList({"p1_web.jpg", "p2_web.jpg", "p3_web.jpg"}));
}

TEST_F(LiveBatch, TheCountComesIntoViewAndTheFormStillScrolls)
{
    select_photos(2);
    QScrollBar* bar = qobject_cast<QScrollArea*>(app.root->centralWidget())->verticalScrollBar();
    // Where the user is on pressing the button: scrolled down to it, the count out of view.
    bar->setValue(bar->maximum());
    ASSERT_TRUE(app.file_label->visibleRegion().isEmpty());

    QRegion count_shown;
    QRect count_rect;
    int at_start = -1, after_wheel = -1, after_bar = -1;
    QWidget* focus_before = nullptr;
    QWidget* focus_after = nullptr;
    bool hero_in_view = false;
    bool all_ran = true;
    app.batch_settings.convert = converter_calling([&](const std::string& name) {
        if (name != "p1.jpg") return;
        all_ran = on_ui_thread([&] {
            QWidget* window = app.root.get();
            count_shown = app.file_label->visibleRegion();
            count_rect = app.file_label->rect();
            at_start = bar->value();
            wheel_over(app.file_label, -120);  // down, over a control of the form
            after_wheel = bar->value();
            click_in(bar, QPoint(bar->width() / 2, 2));  // the top end of the bar: up
            after_bar = bar->value();

            // Everything else stays dropped: a click neither picks a size nor moves the focus,
            // and a key types nothing.
            QLineEdit* custom = field_named(window, "Custom:");
            custom->setFocus();
            focus_before = QApplication::focusWidget();
            QAbstractButton* hero = button_with_text(window, "Hero / Large (1920px)");
            const QPoint on_hero(hero->height() / 2, hero->height() / 2);
            hero_in_view = hero->visibleRegion().contains(on_hero);
            click_in(hero, on_hero);
            QTest::keyClick(window->windowHandle(), Qt::Key_9);
            focus_after = QApplication::focusWidget();
        }) && all_ran;
    });

    EXPECT_EQ(press_resize(), std::vector<SeenBox>({done(2, path("out"))}));
    EXPECT_TRUE(all_ran);
    EXPECT_EQ(count_shown, QRegion(count_rect));
    EXPECT_LT(at_start, bar->maximum());
    EXPECT_GT(after_wheel, at_start);
    EXPECT_LT(after_bar, after_wheel);
    EXPECT_TRUE(hero_in_view);
    EXPECT_EQ(focus_after, focus_before);
    EXPECT_EQ(app.size_var.value(), "Content / Medium");
    EXPECT_EQ(app.custom_var.value(), "1200");
}

TEST_F(LiveBatch, TheFormIsGreyedWhileBusyAndComesBackWithItsFocus)
{
    select_photos(2);
    QWidget* window = app.root.get();
    QLineEdit* custom = field_named(window, "Custom:");
    custom->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), custom);
    std::map<QString, bool> during;
    bool label_enabled = false;
    int batches = 0;
    bool all_ran = true;
    app.batch_settings.convert = converter_calling([&](const std::string& name) {
        if (name == "p1.jpg") ++batches;
        if (name != "p2.jpg") return;
        all_ran = on_ui_thread([&] {
            during = enabled_controls(window);
            label_enabled = app.file_label->isEnabled();
            // Clicks on the greyed buttons, as the desktop delivers them: none starts anything.
            for (const char* text : {"Resize Photos", "Select Photos...", "Browse..."}) {
                QAbstractButton* button = button_with_text(window, text);
                qobject_cast<QScrollArea*>(app.root->centralWidget())->ensureWidgetVisible(button);
                click_in(button, button->rect().center());
            }
        }) && all_ran;
    });

    EXPECT_EQ(press_resize(), std::vector<SeenBox>({done(2, path("out"))}));
    EXPECT_TRUE(all_ran);
    EXPECT_EQ(during, all_controls(window, false));
    EXPECT_TRUE(label_enabled);
    EXPECT_EQ(batches, 1);
    EXPECT_EQ(app.selected_files.size(), 2);
    EXPECT_EQ(enabled_controls(window), all_controls(window, true));
    // The window's focus, which it has again once the box is gone.
    EXPECT_EQ(window->focusWidget(), custom);
}

// Closes the window once `large` (a photo of the selection) has its first rows decoded, and runs
// the program as main() does, until its event loop ends: within a second of the close, with
// no box shown, the large photo stopped and nothing of it written.
void close_during(LiveBatch& batch, const QString& large, std::chrono::milliseconds per_row)
{
    KestrovaApp& app = batch.app;
    std::atomic<bool> close_asked{false};
    std::chrono::steady_clock::time_point closed_at;
    app.batch_settings.convert = [&](const fs::path& input, const fs::path& output, int max_dimension,
                                     const WebOutput& web, const Sharing& sharing) {
        if (input.filename() != large.toStdString()) return convert_for_web(input, output, max_dimension, web, sharing);
        // The batch's own watch, with the rows made as slow as `per_row` says.
        imaging::DecodeWatch watch = *sharing.watch;
        watch.parts_decoded = [&, batch_told = sharing.watch](int parts, int of) {
            batch_told->decoded(parts, of);
            if (!close_asked.exchange(true))
                QMetaObject::invokeMethod(app.root.get(), [&] {
                    closed_at = std::chrono::steady_clock::now();
                    app.root->close();
                }, Qt::QueuedConnection);
            std::this_thread::sleep_for(per_row);
        };
        Sharing watched = sharing;
        watched.watch = &watch;
        convert_for_web(input, output, max_dimension, web, watched);
    };

    // The program as main() runs it: the application's event loop, which ends when the last
    // window closes. A box shown meanwhile is noted and closed.
    QStringList boxes;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            boxes << modal->windowTitle();
            modal->close();
        }
    });
    poll.start(5);
    QTimer::singleShot(0, [&] { button_with_text(app.root.get(), "Resize Photos")->click(); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        ADD_FAILURE() << "the program did not end";
        QCoreApplication::exit(1);
    });
    guard.start(GUARD);
    EXPECT_EQ(QApplication::exec(), 0);
    const auto ended_at = std::chrono::steady_clock::now();

    ASSERT_TRUE(close_asked);
    EXPECT_LT(ended_at - closed_at, 1s);
    EXPECT_EQ(enabled_controls(app.root.get()), all_controls(app.root.get(), true));
    EXPECT_FALSE(app.root->isVisible());
    EXPECT_EQ(boxes, QStringList());
}

TEST_F(LiveBatch, ClosingTheWindowStopsTheLargePhotoAndEndsTheProgram)
{
    // One after another, in their order: two small photos, then one whose rows would take
    // seconds to decode, then one more.
    write_photo(path("p1.jpg"), 40, 30);
    write_photo(path("p2.jpg"), 40, 30);
    write_photo(path("large.jpg"), 600, 4000);
    write_photo(path("p3.jpg"), 40, 30);
    app.selected_files = {path("p1.jpg"), path("p2.jpg"), path("large.jpg"), path("p3.jpg")};
    app.output_var = path("out");
    app.batch_settings.jobs = 1;
    app.batch_settings.cost = nullptr;

    close_during(*this, "large.jpg", 2ms);

    // The copies written before stay whole, and nothing else is there.
    EXPECT_EQ(entries_of(path("out")), QStringList({"p1_web.jpg", "p2_web.jpg"}));
    EXPECT_EQ(image_size(path("out/p2_web.jpg")), QSize(40, 30));
}

TEST_F(LiveBatch, ClosingTheWindowStopsA200MegapixelPhotoAndEndsTheProgram)
{
    const QString large = QStringLiteral(KESTROVA_PHOTOS_DIR "/heic/samsung-s24ultra_200mp_irot270_exif6.heic");
    if (!QFileInfo::exists(large)) GTEST_SKIP() << "sample photos not found in " KESTROVA_PHOTOS_DIR;
    write_photo(path("p1.jpg"), 40, 30);
    app.selected_files = {path("p1.jpg"), large};
    app.output_var = path("out");
    app.batch_settings.jobs = 1;
    app.batch_settings.cost = nullptr;

    close_during(*this, QFileInfo(large).fileName(), 0ms);

    EXPECT_EQ(entries_of(path("out")), QStringList({"p1_web.jpg"}));
    EXPECT_EQ(image_size(path("out/p1_web.jpg")), QSize(40, 30));
}

}  // namespace
