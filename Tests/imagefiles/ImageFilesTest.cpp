#include "ImageFiles.h"
#include <gtest/gtest.h>
TEST(Smoke, Builds) { EXPECT_EQ(DetectImageKind(nullptr, 0), ImageKind::Unknown); }
