// Cases of platform.h that hold on every platform.
#include "platform.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JoinPath, PutsOneSeparatorBetween) {
    EXPECT_EQ(join_path("/a/b", "c"), std::string("/a/b") + k_path_separator + "c");
    EXPECT_EQ(join_slash("C:\\a", "c"), "C:\\a/c");
}

}  // namespace
