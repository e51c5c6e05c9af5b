// Help, About...: the window's shape and texts, its modality, the address button and closing.
#include "app/version.h"
#include "support/shown_app.h"
#include "window_driver.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QMenuBar>
#include <QPointer>
#include <QRadioButton>
#include <QTest>
#include <QUrl>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

// Stands in for the browser: QDesktopServices hands it every address of the scheme.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

struct About : testing::Test {
    QDialog* open_from_menu()
    {
        QMenu* help = app.root->menuBar()->actions().first()->menu();
        help->actions().first()->trigger();  // returns at once: the window is not waited for
        auto* about = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        EXPECT_NE(about, nullptr);
        if (about) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(about));
        }
        return about;
    }

    // A real click on the main window, through the window system, as modality filters it.
    void click_in_main_window(QWidget* target)
    {
        QTest::mouseClick(app.root->windowHandle(), Qt::LeftButton, {},
                          target->mapTo(app.root.get(), target->rect().center()));
    }

    ShownApp shown;
    KestrovaApp& app = shown.app;
};

QStringList texts_in(QWidget* window)
{
    QStringList texts;
    for (auto* child : window->findChildren<QWidget*>()) {
        if (auto* label = qobject_cast<QLabel*>(child)) texts << label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(child)) texts << button->text();
    }
    return texts;
}

}  // namespace

TEST_F(About, IsAFixedModalWindowAboveTheMainWindow)
{
    QDialog* about = open_from_menu();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->windowTitle(), "About");
    EXPECT_EQ(about->size(), QSize(360, 220));
    EXPECT_EQ(about->minimumSize(), QSize(360, 220));
    EXPECT_EQ(about->maximumSize(), QSize(360, 220));
    EXPECT_EQ(about->windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(about->isWindow());
    EXPECT_EQ(about->parentWidget(), app.root.get());
    EXPECT_EQ(about->windowHandle()->transientParent(), app.root->windowHandle());

    EXPECT_EQ(texts_in(about), QStringList({"Kestrova", "Version 1.0.0",
                                            "Resizes iPhone photos to website-friendly sizes\n"
                                            "while preserving quality.",
                                            "Built with Zephrane by Quintrel Ltd.",
                                            QString::fromUtf8(ZEPHRANE_URL.data(), qsizetype(ZEPHRANE_URL.size())),
                                            "OK"}));
    auto* name = about->findChildren<QLabel*>().first();
    EXPECT_TRUE(name->font().bold());
    EXPECT_EQ(name->font().pointSize(), 12);

    // While it is open the main window takes no clicks.
    click_in_main_window(button_with_text(app.root.get(), "Hero / Large (1920px)"));
    EXPECT_EQ(app.size_var.value(), "Content / Medium");
    about->close();
}

TEST_F(About, AddressButtonAsksTheBrowserEachTimeAndStaysOpen)
{
    const QUrl address(QString::fromUtf8(ZEPHRANE_URL.data(), qsizetype(ZEPHRANE_URL.size())));
    UrlCatcher browser;
    QDesktopServices::setUrlHandler(address.scheme(), &browser, "open");
    QDialog* about = open_from_menu();
    ASSERT_NE(about, nullptr);

    QAbstractButton* link = button_with_text(about, address.toString());
    link->click();
    link->click();
    EXPECT_EQ(browser.opened, QList<QUrl>({address, address}));
    EXPECT_TRUE(about->isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), about);

    QDesktopServices::unsetUrlHandler(address.scheme());
    about->close();
}

// "OK" and the frame's close control both close it for good and free the main window.
class AboutClosing : public About, public testing::WithParamInterface<bool> {};

TEST_P(AboutClosing, ClosingDeletesItAndFreesTheMainWindow)
{
    QPointer<QDialog> about = open_from_menu();
    ASSERT_TRUE(about);
    if (GetParam()) button_with_text(about, "OK")->click();
    else about->close();  // what the window frame's close control does
    EXPECT_TRUE(QTest::qWaitFor([&] { return about.isNull(); }));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    click_in_main_window(button_with_text(app.root.get(), "Hero / Large (1920px)"));
    EXPECT_EQ(app.size_var.value(), "Hero / Large");
}

INSTANTIATE_TEST_SUITE_P(, AboutClosing, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "ByOkButton" : "ByFrame";
                         });

#include "about_window_test.moc"
