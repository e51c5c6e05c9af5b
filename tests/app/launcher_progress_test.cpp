// A batch's progress on the launcher icon, as a dock hears it on the session bus. It runs on a
// private bus (ctest starts it under dbus-run-session), never on the bus of a desktop in use.
#include "app/progress/launcher_progress.h"
#include "batch_window.h"
#include "photo_files.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// A dock: hears every launcher-entry update, from any sender and any object path.
class Dock : public QObject {
    Q_OBJECT

public:
    struct Update {
        QString app;
        QStringList keys;
        double progress;
        bool visible;
    };

    explicit Dock(QDBusConnection bus)
        : bus_(bus)
    {
        listening = bus_.connect(QString(), QString(), QString::fromLatin1(LAUNCHER_INTERFACE),
                                 QStringLiteral("Update"), this, SLOT(heard(QDBusMessage)));
    }

    bool listening = false;
    std::vector<Update> updates;

public slots:
    void heard(const QDBusMessage& message)
    {
        const QList<QVariant> args = message.arguments();
        if (args.size() != 2) {
            ADD_FAILURE() << "an update with " << args.size() << " arguments";
            return;
        }
        const auto properties = qdbus_cast<QVariantMap>(args[1]);
        updates.push_back({args[0].toString(), properties.keys(), properties.value("progress").toDouble(),
                           properties.value("progress-visible").toBool()});
    }

private:
    QDBusConnection bus_;
};

struct LauncherProgress : BatchWindow {
    void SetUp() override
    {
        if (qEnvironmentVariable("KESTROVA_PRIVATE_SESSION_BUS") != "1")
            GTEST_SKIP() << "needs a private session bus: ctest runs it under dbus-run-session";
    }
};

TEST_F(LauncherProgress, RisesWithTheWorkDoneAndIsHiddenAtTheEnd)
{
    const QString listener = QStringLiteral("dock");
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, listener);
    ASSERT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();
    {
        Dock dock(bus);
        ASSERT_TRUE(dock.listening);
        for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
            write_photo(path(name), 40, 30);
            app.selected_files << path(name);
        }
        app.output_var = path("out");
        app.batch_settings.jobs = 1;

        EXPECT_EQ(press_resize(), std::vector<SeenBox>({done(3, path("out"))}));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !dock.updates.empty() && !dock.updates.back().visible; }));

        std::vector<double> shown;
        for (const Dock::Update& update : dock.updates) {
            EXPECT_EQ(update.app, "application://kestrova.desktop");
            EXPECT_EQ(update.keys, QStringList({"progress", "progress-visible"}));
            if (update.visible) shown.push_back(update.progress);
        }
        // From nothing, rising with the rows decoded, to exactly all of it.
        ASSERT_GE(shown.size(), 4u);
        EXPECT_EQ(shown.front(), 0.0);
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
        EXPECT_EQ(shown.back(), 1.0);
        ASSERT_FALSE(dock.updates.empty());
        EXPECT_FALSE(dock.updates.back().visible);
        EXPECT_EQ(dock.updates.back().progress, 1.0);
    }
    QDBusConnection::disconnectFromBus(listener);
}

}  // namespace

#include "launcher_progress_test.moc"
