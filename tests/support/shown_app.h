// The program as a user has it: a KestrovaApp whose main window is on screen, and made the
// active window where a test types into it.
#pragma once

#include "app/kestrova_app.h"

#include <QTest>

#include <gtest/gtest.h>

struct ShownApp {
    ShownApp()
    {
        app.root->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(app.root.get()));
    }
    QWidget* window() const { return app.root.get(); }
    // Makes the window the active one, as a click on it would, and waits until it is: keys
    // then reach its focus widget. False when it never became active.
    [[nodiscard]] bool activate() const
    {
        window()->activateWindow();
        return QTest::qWaitForWindowActive(window());
    }
    KestrovaApp app;
};
