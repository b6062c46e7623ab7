/*
 * Checks that masked_header_lines hides the value of a password header but keeps the word Bearer,
 * gives the same text with or without a final line feed, and turns empty input into "none".
 */
#include "explain.h"

#include <gtest/gtest.h>

namespace {

TEST(MaskedHeaderLines, MasksEveryLineWithOrWithoutAFinalLineFeed) {
    EXPECT_EQ(masked_header_lines("X-Bot-Password: pw\nAuthorization: Bearer pw\n"),
              "X-Bot-Password: ***, Authorization: Bearer ***");
    EXPECT_EQ(masked_header_lines("X-Bot-Password: pw\nAuthorization: Bearer pw"),
              "X-Bot-Password: ***, Authorization: Bearer ***");
    EXPECT_EQ(masked_header_lines("Authorization: Bearer t.o.k"), "Authorization: Bearer ***");
    EXPECT_EQ(masked_header_lines(""), "none");
}

}  // namespace
