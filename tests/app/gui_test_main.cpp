// Entry of the window tests: one QApplication for all of them, headless unless told otherwise.
#include "imaging/startup.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest does that at build time) needs no display and no image library.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    enable_heif();
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
