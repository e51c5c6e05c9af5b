// The menu bar: a single Help menu whose one item opens the About window.
#include "app/action_guard.h"
#include "app/kestrova_app.h"

#include <QMenuBar>

void KestrovaApp::setup_menu()
{
    // Alt+H opens it; screen readers still say "Help".
    QMenu* help = root->menuBar()->addMenu(QStringLiteral("&Help"));
    help->setAccessibleName(QStringLiteral("Help"));
    QAction* about = help->addAction(QStringLiteral("About..."));
    QObject::connect(about, &QAction::triggered, about, guarded([this] { show_about(); }));
}
