// The program as a user has it: a KestrovaApp whose main window is on screen.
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
    KestrovaApp app;
};
