/*
 * Broadcasts one progress update per call on the session bus, keeping no state and awaiting no
 * reply, so the caller never learns whether a dock took it.
 */
#include "app/progress/launcher_progress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariantMap>

void send_launcher_progress(double progress, bool visible)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Docks listen to the interface from any sender and any object path.
    QDBusMessage update = QDBusMessage::createSignal(QStringLiteral("/com/kestrova/launcher"),
                                                     QString::fromLatin1(LAUNCHER_INTERFACE),
                                                     QStringLiteral("Update"));
    // The map's values travel as variants, which keeps the share a double and the visibility a
    // boolean.
    update << QString::fromLatin1(LAUNCHER_APP_URI)
           << QVariantMap{{QStringLiteral("progress"), progress}, {QStringLiteral("progress-visible"), visible}};
    bus.send(update);
}
