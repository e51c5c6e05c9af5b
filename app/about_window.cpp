// The About window: name, version, credits and the maker's web address.
#include "app/action_guard.h"
#include "app/kestrova_app.h"
#include "app/qt_text.h"
#include "app/ui_font.h"
#include "app/version.h"

#include <QDesktopServices>
#include <QDialog>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

void KestrovaApp::show_about()
{
    // Owned by the main window and kept above it; application-modal, so the main window takes
    // no input while it is open. It deletes itself when closed, by "OK" or by the frame.
    auto* about = new QDialog(root.get());
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->setWindowTitle(QStringLiteral("About"));
    about->setWindowModality(Qt::ApplicationModal);
    about->setFixedSize(360, 220);

    auto* column = new QVBoxLayout(about);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(0);
    auto add_centred = [column](QWidget* widget, int space_below) {
        column->addWidget(widget, 0, Qt::AlignHCenter);
        column->addSpacing(space_below);
    };

    auto* name = new QLabel(QStringLiteral("Kestrova"));
    name->setFont(ui_font(12, QFont::Bold));
    add_centred(name, 4);
    add_centred(new QLabel(QStringLiteral("Version ") + text_of(APP_VERSION)), 12);
    auto* description = new QLabel(QStringLiteral("Resizes iPhone photos to website-friendly sizes\n"
                                                  "while preserving quality."));
    description->setAlignment(Qt::AlignHCenter);
    add_centred(description, 12);
    auto* credit = new QLabel(QStringLiteral("Built with Zephrane by Quintrel Ltd."));
    credit->setFont(ui_font(9, QFont::Bold));
    add_centred(credit, 8);

    // The browser's answer is not examined: if none starts, the window simply stays as it is.
    auto* link = new QPushButton(text_of(ZEPHRANE_URL));
    link->setAutoDefault(false);
    QObject::connect(link, &QPushButton::clicked, link, guarded([] {
        QDesktopServices::openUrl(QUrl(text_of(ZEPHRANE_URL)));
    }));
    add_centred(link, 16);

    auto* ok = new QPushButton(QStringLiteral("OK"));
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, about, guarded([about] { about->close(); }));
    add_centred(ok, 0);
    column->addStretch();

    about->show();
}
