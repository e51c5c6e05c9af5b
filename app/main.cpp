// Program entry: starts the image library, then runs the main window until it is closed.
#include "app/kestrova_app.h"
#include "app/qt_text.h"
#include "imaging/startup.h"

#include <QApplication>
#include <QStyleFactory>

#include "app/version.h"

int main(int argc, char* argv[])
{
    enable_heif();

    // The program takes no command line; only the program name is handed on, so that even
    // Qt's own options are not read.
    (void)argc;
    int qt_argc = 1;
    QApplication application(qt_argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrova"));
    QApplication::setApplicationVersion(text_of(APP_VERSION));
    // Matches the installed kestrova.desktop, so that desktops show its icon for the window.
    QGuiApplication::setDesktopFileName(QStringLiteral("kestrova"));
#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
    // Windows and macOS get their native style by default; elsewhere Fusion is the one
    // style that looks the same on every desktop.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
#endif

    KestrovaApp app;
    app.root->show();
    return QApplication::exec();
}
