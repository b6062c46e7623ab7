/*
 * Pins down the path and text rules, mostly with tables of cases that a loop feeds to the function
 * under test, printing the input of a failing row. Path rows carry one expectation for each kind
 * of letter-case handling, so the same table serves Windows and POSIX. Limits are checked with
 * inputs longer than the capacity, and the last test covers field search and unescaping together.
 */
#include "session_paths.h"

#include <gtest/gtest.h>

#include "platform.h"

namespace {

struct SamePathCase {
    std::string_view a;
    std::string_view b;
    bool same_letters_exact;  // same where file names tell letter case apart (POSIX)
    bool same_case_blind;     // same where A-Z count as a-z
};

// same_path compares folders of this disk, case-blind only where file names are (Windows);
// same_recorded_path compares recorded names, case-blind everywhere.
TEST(SamePath, FoldsSeparatorsAndIgnoresTrailingSeparatorsAndLetterCaseWhereTheDiskDoes) {
    // Rows with equal outcomes in both columns do not depend on letter case. '[' and '{' lie 32
    // apart just like 'A' and 'a', so that row catches a fold that shifts more than letters.
    const SamePathCase cases[] = {
        {"C:\\Work\\Proj\\", "c:/work/proj", false, true},
        {"c:/work/proj", "C:\\Work\\Proj\\", false, true},
        {"/cb/Proj", "/cb/proj", false, true},
        {"C:\\work\\proj\\", "C:/work/proj", true, true},
        {"/a/b//\\", "/a/b", true, true},
        {"a", "a", true, true},
        {"", "", true, true},
        {"a//b", "a/b", false, false},
        {"a", "a/b", false, false},
        {"a/b", "a", false, false},
        {"a/./b", "a/b", false, false},
        {"/srv/x", "/srv/y", false, false},
        {"abc", "abd", false, false},
        {"[", "{", false, false},
    };
    for (const SamePathCase& c : cases) {
        EXPECT_EQ(same_path(c.a, c.b), k_case_blind_file_names ? c.same_case_blind : c.same_letters_exact)
            << c.a << " vs " << c.b;
        EXPECT_EQ(same_recorded_path(c.a, c.b), c.same_case_blind) << c.a << " vs " << c.b;
    }
}

struct PathListCase {
    std::string_view list;
    std::vector<std::string> items;
};

TEST(PathListItems, SplitsTrimsAndSkipsEmptyItems) {
    const PathListCase cases[] = {
        {"C:\\a\\, D:\\b", {"C:\\a", "D:\\b"}},
        {"/x;/y,/z", {"/x", "/y", "/z"}},
        {"  /x//\\", {"/x"}},
        {"/x/ ,/y", {"/x/ ", "/y"}},
        {",,;/x,", {"/x"}},
        {" ,/, \\", {}},
        {"", {}},
    };
    for (const PathListCase& c : cases) {
        EXPECT_EQ(path_list_items(c.list), c.items) << c.list;
    }
}

TEST(PathListItems, ReadsOnlyTheFirst4095Characters) {
    // The 4090 letters and the comma take 4091 of the 4095 bytes, which leaves four for the second
    // item: "bcde".
    std::string list = std::string(4090, 'a') + ",bcdefgh";
    EXPECT_EQ(path_list_items(list), (std::vector<std::string>{std::string(4090, 'a'), "bcde"}));
}

struct FieldCase {
    std::string_view text;
    std::string_view key;
    std::size_t capacity;
    std::string expected;
};

TEST(JsonStringField, FindsTheFirstStringAfterThePattern) {
    // An escaped quote ends the value but its backslash is kept, and a capacity of 4 leaves three
    // bytes. Only spaces may follow the colon and nothing may precede it, so the tab and "spaced
    // colon" rows read as empty.
    const FieldCase cases[] = {
        {R"({"cwd":"C:\\w\\proj"})", "cwd", 1024, R"(C:\\w\\proj)"},
        {R"({"cwd":   "x"})", "cwd", 1024, "x"},
        {R"({"inner":{"cwd":"deep"},"cwd":"top"})", "cwd", 1024, "deep"},
        {R"({"cwd":"a\"b"})", "cwd", 1024, "a\\"},
        {R"({"cwd":"unterminated)", "cwd", 1024, "unterminated"},
        {R"({"cwd":"abcdef"})", "cwd", 4, "abc"},
        {R"({"cwd":""})", "cwd", 1024, ""},
        {R"({"cwd":	"tab"})", "cwd", 1024, ""},
        {R"({"cwd" : "spaced colon"})", "cwd", 1024, ""},
        {R"({"cwd":42})", "cwd", 1024, ""},
        {R"({"CWD":"x"})", "cwd", 1024, ""},
        {R"({"cwd":)", "cwd", 1024, ""},
        {"", "cwd", 1024, ""},
    };
    for (const FieldCase& c : cases) {
        EXPECT_EQ(json_string_field(c.text, c.key, c.capacity), c.expected) << c.text;
    }
}

struct UnescapeCase {
    std::string_view source;
    std::string expected;
};

TEST(UnescapePath, UndoublesBackslashesAndUnescapesSlashes) {
    // A backslash is dropped only in front of a separator, so \n stays two characters, and four
    // backslashes become two because each pair is consumed at once.
    const UnescapeCase cases[] = {
        {R"(C:\\w\\proj)", R"(C:\w\proj)"},
        {R"(\/srv\/x)", "/srv/x"},
        {R"(a\nb)", R"(a\nb)"},
        {R"(trailing\)", R"(trailing\)"},
        {R"(\\\\)", R"(\\)"},
        {"", ""},
    };
    for (const UnescapeCase& c : cases) {
        EXPECT_EQ(unescape_path(c.source), c.expected) << c.source;
    }
    EXPECT_EQ(unescape_path(std::string(2000, 'x')).size(), 1023u);
}

TEST(RecordedCwd, ReadsAndUnescapesTheCwdField) {
    // The input is a raw string with doubled backslashes; the expected text is an ordinary
    // literal, so it holds single ones.
    EXPECT_EQ(recorded_cwd(R"({"tmux_session":"t","cwd":"C:\\w\\proj"})"), "C:\\w\\proj");
    EXPECT_EQ(recorded_cwd(R"({"tmux_session":"t"})"), "");
}

}  // namespace
