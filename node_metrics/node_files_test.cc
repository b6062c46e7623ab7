/*
 * Pins down how node files become an answer, stage by stage: groups are cut out of text, files and
 * folders are read, references are merged, and the merged list is searched for a url. The bracket
 * and lookup stages work on plain strings, from tables of named cases. The stages that touch the
 * disk share the NodeFilesTest fixture, whose current directory is the test's own folder, so a
 * test writes its files there first and then asks for the merge.
 */
#include "node_files.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "platform.h"
#include "source_answer_test_support.h"
#include "test_support.h"

namespace {

using test_support::make_dirs;
using test_support::write_file;

struct BracketCase {
    const char* name;
    std::string text;
    std::string elements;  // what the text adds to an empty merge
};

// Groups are told by brackets and quotes alone, without parsing JSON. In `x[ a ]y[b]z` the text
// outside is dropped and each inside is trimmed, which leaves `a,b`. A group that never closes
// adds nothing, but those closed before it stay: `[13] ["abc` still gives 13.
TEST(AppendBracketGroups, TakesTheTextOfEveryTopLevelGroup) {
    const std::vector<BracketCase> cases = {
        {"one array", "[1,2]", "1,2"},
        {"arrays one after another and an array member", "[1,2]\n[3]\n{\"nodes\":[4,5]}", "1,2,3,4,5"},
        {"brackets inside strings", R"(["x]y", "q\"[z"])", R"("x]y", "q\"[z")"},
        {"text around groups, blanks trimmed", "x[ a ]y[b]z", "a,b"},
        {"stray closing brackets", "[1]]]][2]", "1,2"},
        {"nested arrays stay whole", "[[1,2],[3,[4]]]", "[1,2],[3,[4]]"},
        {"never closed", "[1,2", ""},
        {"string left open", "[13] [\"abc", "13"},
        {"vertical tabs are no blanks", "[\v1\v]", "\v1\v"},
        {"empty groups", "[] [ \t\r\n]", ""},
        {"no bracket", "{\"id\":\"a\"}", ""},
        {"backslash outside a string escapes nothing", "\\\"[1]\"[2]", "2"},
        {"backslash before a bracket", "\\[1]", "1"},
        {"deep nesting never closed", std::string(100000, '['), ""},
        {"binary bytes", std::string("[\x01\xff\x80,\"\x7f\"]"), std::string("\x01\xff\x80,\"\x7f\"")},
    };
    for (const BracketCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string buffer;
        bool appended_any = false;
        ASSERT_TRUE(append_bracket_groups(buffer, c.text, appended_any));
        EXPECT_EQ(buffer, c.elements);
        // A group that is blank once trimmed must leave the flag unset, or the next element would
        // get a comma with nothing before it.
        EXPECT_EQ(appended_any, !c.elements.empty());
    }
}

TEST(AppendBracketGroups, PutsACommaAfterEarlierElements) {
    // The state in the middle of a merge: an open bracket, one element and the flag set. The empty
    // group adds neither text nor comma, and the closing bracket is left to the caller.
    std::string buffer = "[a";
    bool appended_any = true;
    ASSERT_TRUE(append_bracket_groups(buffer, "[ b ] []", appended_any));
    EXPECT_EQ(buffer, "[a,b");
}

// The pieces of `text` between separators, sorted.
std::vector<std::string> sorted_parts(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream pieces(text);
    for (std::string piece; std::getline(pieces, piece, separator);) {
        parts.push_back(piece);
    }
    std::sort(parts.begin(), parts.end());
    return parts;
}

// Each test runs in its own folder, which is also the current directory (node names and
// relative paths are looked up from there), with no inherited settings.
class NodeFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::scrub_program_environment(env_);
        saved_cwd_ = current_directory().value_or("/");
        ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    }
    // Runs before the members are destroyed, so the process has already left the folder when dir_
    // goes away.
    void TearDown() override { ASSERT_EQ(::chdir(saved_cwd_.c_str()), 0); }

    // The merge of `list`; nothing when it found nothing.
    std::optional<std::string> merge(const std::string& list) { return merge_node_files(list); }

    test_support::ScopedTempDir dir_;
    test_support::ScopedEnv env_;
    std::string saved_cwd_;
};

// `a` comes from the project folder and `b` from the user folder under HOME. Only the ends of a
// reference and of a group are trimmed: the blanks around the comma between beta and gamma come
// through, because elements are copied as text.
TEST_F(NodeFilesTest, MergesTrimmedReferencesFromBothNodeFolders) {
    write_file(dir_ / ".kaelix/nodes/a.json", R"([{"id":"alpha","url":"u-alpha"}])");
    write_file(dir_ / "home/.claude/nodes/b.json", R"(  [ {"id":"beta"} , {"id":"gamma"} ]  )");
    env_.set("HOME", dir_ / "home");
    EXPECT_EQ(merge(" a , b "),
              std::optional<std::string>(std::string(R"([{"id":"alpha","url":"u-alpha"},{"id":"beta"} , {"id":"gamma"}])")));
}

TEST_F(NodeFilesTest, UserFolderComesFromUserprofileBeforeHome) {
    write_file(dir_ / "profile/.claude/nodes/gpu.json", "[1]");
    write_file(dir_ / "home/.claude/nodes/gpu.json", "[2]");
    env_.set("HOME", dir_ / "home");
    env_.set("USERPROFILE", dir_ / "profile");
    EXPECT_EQ(merge("gpu"), std::optional<std::string>(std::string("[1]")));
    if (test_support::k_windows) {
        GTEST_SKIP() << "the Windows runtime removes a variable set to an empty value";
    }
    // Set but empty: the user folder is not searched at all, HOME included.
    env_.set("USERPROFILE", "");
    EXPECT_EQ(merge("gpu"), std::nullopt);
}

// `x.json` is opened where it stands, while `.json`, `A.JSON` and `a.b` are bare names that get
// .json appended and are looked up in .kaelix/nodes: to make a path, the ending must be lower case
// with something before it.
TEST_F(NodeFilesTest, TellsPathsFromBareNamesByTheirText) {
    write_file(dir_ / "nodes/x.json", "[\"nodes/x.json\"]");
    write_file(dir_ / "x.json", "[\"x.json\"]");
    write_file(dir_ / ".kaelix/nodes/.json.json", "[\".json\"]");
    write_file(dir_ / ".kaelix/nodes/A.JSON.json", "[\"A.JSON\"]");
    write_file(dir_ / ".kaelix/nodes/a.b.json", "[\"a.b\"]");
    std::vector<std::pair<std::string, std::string>> cases = {
        {"nodes/x.json", "[\"nodes/x.json\"]"},
        {"x.json", "[\"x.json\"]"},
        {dir_ / "x.json", "[\"x.json\"]"},
        {".json", "[\".json\"]"},
        {"A.JSON", "[\"A.JSON\"]"},
        {"a.b", "[\"a.b\"]"},
    };
    if (test_support::k_windows) {
        // A backslash path is a path on Windows too: its file is read where it stands.
        write_file(dir_ / "win/one.json", "[\"win\"]");
        cases.emplace_back(dir_.path() + "\\win\\one.json", "[\"win\"]");
    } else {
        // Drive and share forms are told as paths by their text alone, even where they are file names.
        make_dirs(dir_ / "C:\\nodes");
        // The JSON string in the file holds two backslashes, and so must the merge, since elements
        // are never unescaped.
        write_file(dir_ / "C:\\nodes/one.json", "[\"C:\\\\nodes\"]");
        write_file(dir_ / "\\\\server\\share\\gpu.json", "[\"share\"]");
        cases.emplace_back("C:\\nodes", "[\"C:\\\\nodes\"]");
        cases.emplace_back("\\\\server\\share\\gpu.json", "[\"share\"]");
    }
    for (const auto& [ref, merged] : cases) {
        SCOPED_TRACE(ref);
        EXPECT_EQ(merge(ref), std::optional<std::string>(merged));
    }
}

TEST_F(NodeFilesTest, SkipsReferencesOf512CharactersOrMore) {
    if (test_support::k_windows) {
        GTEST_SKIP() << "Windows' ANSI file calls refuse every path of 260 characters or more";
    }
    write_file(dir_ / "n.json", "[1]");
    // Both name the same file; the padding only makes the reference longer.
    std::string ref_511;
    std::string ref_512;
    // 252 rounds of two characters make 504; the 7 of `/n.json` bring one reference to 511, the 8
    // of `./n.json` the other to 512.
    for (int i = 0; i < 252; ++i) {
        ref_511 += "./";
        ref_512 += "./";
    }
    ref_511 += "/n.json";
    ref_512 += "./n.json";
    ASSERT_EQ(ref_511.size(), 511u);
    ASSERT_EQ(ref_512.size(), 512u);
    EXPECT_EQ(merge(ref_511), std::optional<std::string>(std::string("[1]")));
    EXPECT_EQ(merge(ref_512), std::nullopt);
}

TEST_F(NodeFilesTest, FindsNothingInEmptyListsAndFilesWithoutElements) {
    write_file(dir_ / "empty.json", "[ ]");
    write_file(dir_ / "object.json", R"({"id":"a"})");
    // Blank references, a missing file, a blank group, a text without brackets and a folder that
    // does not exist end alike: no value, rather than an empty `[]`.
    for (const std::string list : {"", " , ,\t,", "missing.json", "empty.json,object.json", "notes/"}) {
        SCOPED_TRACE(list);
        EXPECT_EQ(merge(list), std::nullopt);
    }
}

TEST_F(NodeFilesTest, JoinsEveryJsonFileOfADirectory) {
    write_file(dir_ / "nodes/1.json", "[1,2]");
    write_file(dir_ / "nodes/2.JSON", "[3]");
    write_file(dir_ / "nodes/.hidden.json", "[4]");
    write_file(dir_ / "nodes/notes.txt", "[5]");
    // A folder whose name ends in .json is neither read as a file nor entered, so the 6 must
    // appear in no result.
    make_dirs(dir_ / "nodes/sub.json");
    write_file(dir_ / "nodes/sub.json/inner.json", "[6]");

    const std::optional<std::string> joined = concat_json_dir(dir_ / "nodes");
    ASSERT_TRUE(joined);
    // The listing order is the file system's: compare the joined parts as a set.
    EXPECT_EQ(sorted_parts(*joined, '\n'), (std::vector<std::string>{"[1,2]", "[3]", "[4]"}));

    const std::string merged = merge("nodes/").value_or("(nothing)");
    ASSERT_TRUE(merged.starts_with('[') && merged.ends_with(']')) << merged;
    // Without its outer brackets the merge can be split at commas, which works here only because
    // the elements are plain numbers.
    EXPECT_EQ(sorted_parts(merged.substr(1, merged.size() - 2), ','),
              (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_F(NodeFilesTest, EmptyFileInADirectoryCountsAsJoined) {
    write_file(dir_ / "nodes/a.json", "[1]");
    write_file(dir_ / "nodes/b.json", "");
    const std::optional<std::string> joined = concat_json_dir(dir_ / "nodes");
    ASSERT_TRUE(joined);
    // The separating line feed stays although one file is empty, on the side that the listing
    // order decides. It lies outside the brackets, so the merge does not show it.
    EXPECT_TRUE(*joined == "[1]\n" || *joined == "\n[1]") << *joined;
    EXPECT_EQ(merge("nodes/"), std::optional<std::string>(std::string("[1]")));
    EXPECT_FALSE(concat_json_dir(dir_ / "no-such-dir"));
}

TEST_F(NodeFilesTest, ReadsFilesUpToOneMebibyte) {
    // Three bytes of array plus the padding come to exactly k_max_node_file_size, the largest size
    // still read; one more blank puts over.json past it.
    std::string exact = "[1]" + std::string(k_max_node_file_size - 3, ' ');
    write_file(dir_ / "exact.json", exact);
    write_file(dir_ / "over.json", exact + " ");
    EXPECT_EQ(read_node_file_text(dir_ / "exact.json"), exact);
    EXPECT_FALSE(read_node_file_text(dir_ / "over.json"));
    // A refused file does not stop the merge: the reference after it still supplies its element.
    EXPECT_EQ(merge("over.json,exact.json"), std::optional<std::string>(std::string("[1]")));
}

TEST_F(NodeFilesTest, NodeFilesAreReadThroughLinks) {
    write_file(dir_ / "real/gpu.json", R"([{"id":"gpu"}])");
    write_file(dir_ / "real/more/b.json", "[2]");
    std::error_code file_link;
    std::filesystem::create_symlink(dir_ / "real/gpu.json", dir_ / "linked.json", file_link);
    if (file_link && test_support::k_windows) {
        GTEST_SKIP() << "symbolic links need a privilege on Windows, and Wine makes none";
    }
    ASSERT_FALSE(file_link) << file_link.message();
    std::error_code dir_link;
    std::filesystem::create_directory_symlink(dir_ / "real/more", dir_ / "linked_dir", dir_link);
    ASSERT_FALSE(dir_link) << dir_link.message();
    EXPECT_EQ(merge("linked.json,./linked_dir"), std::optional<std::string>(std::string(R"([{"id":"gpu"},2])")));
}

// The length 7 given for the text (3 + 1 + 3 bytes) keeps the NUL and what follows it, which a
// string built from the bare literal would lose.
TEST_F(NodeFilesTest, TextEndsAtTheFirstNulByte) {
    // Not "nul.json": on Windows that name is the null device.
    write_file(dir_ / "zero-byte.json", std::string("[1]\0[2]", 7));
    EXPECT_EQ(read_node_file_text(dir_ / "zero-byte.json"), "[1]");
    EXPECT_EQ(merge("zero-byte.json"), std::optional<std::string>(std::string("[1]")));
}

// `answer` has the form answer_text writes, which leaves out the reason for a miss, so rewording a
// reason breaks no row.
struct NodeFileCase {
    const char* name;
    std::string merged;
    std::string node;
    std::string answer;
};

// The whole list is searched by id before any name is looked at, so an entry further down can win.
// The entry that matches settles the answer: a `gpu` id without a url is a final miss, though the
// next entry has that name and the url u2.
TEST(NodeFileUrl, MatchesByIdBeforeName) {
    const std::vector<NodeFileCase> cases = {
        {"id match", R"([{"id":"gpu","url":"u1"}])", "gpu", "found u1"},
        {"id wins over an earlier name", R"([{"name":"gpu","url":"u1"},{"id":"gpu","url":"u2"}])", "gpu", "found u2"},
        {"name match", R"([{"id":"a","name":"gpu","url":"u1"}])", "gpu", "found u1"},
        {"first of several matches", R"([{"id":"gpu","url":"u1"},{"id":"gpu","url":"u2"}])", "gpu", "found u1"},
        {"first member of a name counts", R"([{"id":"x","id":"gpu","url":"u1"}])", "gpu", "ask next"},
        {"match without url ends the search", R"([{"id":"gpu"},{"name":"gpu","url":"u2"}])", "gpu", "final miss"},
        {"url of another type", R"([{"id":"gpu","url":5}])", "gpu", "final miss"},
        {"empty url", R"([{"id":"gpu","url":""}])", "gpu", "final miss"},
        {"numeric id never matches", R"([{"id":7,"url":"u1"}])", "7", "ask next"},
        {"case matters", R"([{"id":"GPU","url":"u1"}])", "gpu", "ask next"},
        {"elements that are no objects are skipped", R"([1,"gpu",["gpu"],{"id":"gpu","url":"u1"}])", "gpu", "found u1"},
        {"root is no array", R"({"id":"gpu","url":"u1"})", "gpu", "ask next"},
        {"no JSON", R"([{"id":"gpu","url":"u1"},])", "gpu", "ask next"},
    };
    for (const NodeFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer_text(node_file_url(c.merged, c.node)), c.answer);
    }
}

// A list that cannot be parsed or is no array is a final miss here, where a lookup by node asks
// next.
TEST(FirstNodeFileUrl, LooksOnlyAtTheFirstEntry) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"([{"url":"u1"},{"url":"u2"}])", "found u1"},
        {R"([{"id":"a"},{"url":"u2"}])", "final miss"},
        {R"(["u1",{"url":"u2"}])", "final miss"},
        {R"([])", "final miss"},
        {R"({"url":"u1"})", "final miss"},
        {R"([{"url":"u1"})", "final miss"},
    };
    for (const auto& [merged, answer] : cases) {
        EXPECT_EQ(answer_text(first_node_file_url(merged)), answer) << merged;
    }
}

// The same empty merge ends in two ways: the next source may still know a named node, while
// without a name the search stops here.
TEST_F(NodeFilesTest, AMergeThatFindsNothingAsksNextForANamedNodeAndMissesTheFirst) {
    EXPECT_EQ(answer_text(ask_node_files("missing.json", "gpu")), "ask next");
    EXPECT_EQ(answer_text(ask_first_node_file("missing.json")), "final miss");
    write_file(dir_ / "nodes.json", R"([{"id":"gpu","url":"u1"}])");
    EXPECT_EQ(answer_text(ask_node_files("nodes.json", "gpu")), "found u1");
    EXPECT_EQ(answer_text(ask_first_node_file("nodes.json")), "found u1");
}

}  // namespace
