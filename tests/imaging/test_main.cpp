// Starts the image library once, as the program does, before any test runs.
#include "imaging/startup.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    enable_heif();
    return RUN_ALL_TESTS();
}
