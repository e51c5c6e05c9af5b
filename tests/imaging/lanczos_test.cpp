#include "imaging/lanczos.h"
#include <gtest/gtest.h>
TEST(Lanczos, Placeholder) {}
