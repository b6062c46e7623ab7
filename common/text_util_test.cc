/*
 * Checks the text helpers with fixed examples, mostly at the edges where a rule changes its
 * answer. The device-name and character tests run through tables or ranges and print the failing
 * input. The splitter tests collect the visited pieces into a vector, so order, empty pieces and
 * early stopping all show in one comparison.
 */
#include "text_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(DosDeviceName, ReservedNamesInAnyCaseWithOrWithoutExtension) {
    // The name is cut at its first dot and then loses trailing spaces only: "con  .x" becomes
    // "con" and matches, while " con" keeps its leading space and ".con" leaves an empty base.
    const std::pair<std::string_view, bool> cases[] = {
        {"CON", true},     {"con", true},      {"Prn", true},      {"aux", true},     {"NUL", true},
        {"COM1", true},    {"com9", true},     {"LPT1", true},     {"lPt9", true},    {"nul.txt", true},
        {"CON.tar.gz", true}, {"CON ", true},  {"con  .x", true},  {"COM0", false},   {"LPT10", false},
        {"COM", false},    {"CONSOLE", false}, {"xnul", false},    {" con", false},   {"NULL", false},
        {"", false},       {"COM1x", false},   {"com1_", false},   {"lpt", false},    {".con", false},
    };
    for (const auto& [name, device] : cases) {
        EXPECT_EQ(is_dos_device_name(name), device) << name;
    }
}

std::vector<std::string> pieces_of(std::string_view list, std::string_view separators) {
    std::vector<std::string> pieces;
    // The visitor returns true every time, so the split runs to the end of the list.
    for_each_list_piece(list, separators, [&](std::string_view piece) {
        pieces.emplace_back(piece);
        return true;
    });
    return pieces;
}

TEST(ForEachListPiece, KeepsEmptyPiecesAndSplitsAtEverySeparator) {
    EXPECT_EQ(pieces_of("", ","), std::vector<std::string>{""});
    EXPECT_EQ(pieces_of("a", ","), std::vector<std::string>{"a"});
    // Four separators give five pieces, the empty ones at both ends included.
    EXPECT_EQ(pieces_of(",a,,b,", ","), (std::vector<std::string>{"", "a", "", "b", ""}));
    EXPECT_EQ(pieces_of("a;b,c", ",;"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(pieces_of("a;b,c", ","), (std::vector<std::string>{"a;b", "c"}));
}

TEST(ForEachListPiece, StopsWhenTheVisitorSaysSo) {
    std::vector<std::string> seen;
    for_each_list_piece("a,b,c", ",", [&](std::string_view piece) {
        seen.emplace_back(piece);
        // "b" is stored before the visitor returns false, so it is in the result and "c" is not.
        return piece != "b";
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(CharacterClasses, MatchTheAsciiRangesOnly) {
    // Negative codes cover the bytes above 127, which must fall in no class.
    for (int code = -128; code < 128; ++code) {
        const char c = static_cast<char>(code);
        const bool upper = code >= 'A' && code <= 'Z';
        const bool lower = code >= 'a' && code <= 'z';
        const bool digit = code >= '0' && code <= '9';
        EXPECT_EQ(is_ascii_letter(c), upper || lower) << code;
        EXPECT_EQ(is_ascii_digit(c), digit) << code;
        EXPECT_EQ(is_ascii_alnum(c), upper || lower || digit) << code;
        EXPECT_EQ(is_name_char(c), upper || lower || digit || c == '_') << code;
        EXPECT_EQ(ascii_lower(c), upper ? static_cast<char>(code + 32) : c) << code;
    }
    EXPECT_EQ(hex_digit_value('0'), 0);
    EXPECT_EQ(hex_digit_value('9'), 9);
    EXPECT_EQ(hex_digit_value('a'), 10);
    EXPECT_EQ(hex_digit_value('F'), 15);
    EXPECT_EQ(hex_digit_value('g'), -1);
    EXPECT_EQ(hex_digit_value('/'), -1);
}

TEST(SameSecret, EqualOnlyForTheWholeText) {
    EXPECT_TRUE(same_secret("s3cret", "s3cret"));
    // "s3cre" agrees in all five compared bytes, so only the length difference rejects it.
    for (const char* given : {"", "s3cre", "s3cret ", "S3cret", "s3creu", "x3cret", "s3cret\n"}) {
        EXPECT_FALSE(same_secret(given, "s3cret")) << given;
    }
    EXPECT_FALSE(same_secret("a", ""));
    EXPECT_TRUE(same_secret("", ""));
    EXPECT_FALSE(same_secret(std::string("s3cret\0", 7), "s3cret"));
}

TEST(UntilZeroByte, EndsATextAtItsFirstZeroByte) {
    // The explicit length keeps the bytes after the first zero in the view.
    EXPECT_EQ(until_zero_byte(std::string_view("ab\0cd\0", 6)), "ab");
    EXPECT_EQ(until_zero_byte("abc"), "abc");
    EXPECT_EQ(until_zero_byte(std::string_view("\0x", 2)), "");
}

}  // namespace
