#include "locator.h"

#include <gtest/gtest.h>

#include "platform.h"
#include "test_support.h"

namespace {

using test_support::make_dirs;
using test_support::ScopedEnv;
using test_support::ScopedTempDir;
using test_support::write_file;

struct SamePathCase {
    std::string_view a;
    std::string_view b;
    bool same;
};

TEST(SamePath, FoldsCaseAndSeparatorsAndIgnoresTrailingSeparators) {
    const SamePathCase cases[] = {
        {"C:\\Work\\Proj\\", "c:/work/proj", true},
        {"c:/work/proj", "C:\\Work\\Proj\\", true},
        {"/a/b//\\", "/a/b", true},
        {"a", "a", true},
        {"", "", true},
        {"a//b", "a/b", false},
        {"a", "a/b", false},
        {"a/b", "a", false},
        {"a/./b", "a/b", false},
        {"/srv/x", "/srv/y", false},
        {"abc", "abd", false},
    };
    for (const SamePathCase& c : cases) {
        EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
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
    EXPECT_EQ(recorded_cwd(R"({"tmux_session":"t","cwd":"C:\\w\\proj"})"), "C:\\w\\proj");
    EXPECT_EQ(recorded_cwd(R"({"tmux_session":"t"})"), "");
}

TEST(SessionRoots, CutsEntriesAndStopsAt4000) {
    SessionRoots roots;
    EXPECT_TRUE(roots.append(std::string(1500, 'r')));
    EXPECT_EQ(roots[0].size(), 1023u);
    for (std::size_t i = 1; i < k_max_session_roots; ++i) {
        ASSERT_TRUE(roots.append("/r" + std::to_string(i)));
    }
    EXPECT_TRUE(roots.full());
    EXPECT_FALSE(roots.append("/more"));
    EXPECT_EQ(roots.size(), k_max_session_roots);
}

TEST(SessionRoots, AppendUniqueComparesWithSamePathAndReuseStartsFromEntryZero) {
    SessionRoots roots;
    EXPECT_TRUE(roots.append_unique("/a/b"));
    EXPECT_FALSE(roots.append_unique("/A/B/"));
    EXPECT_FALSE(roots.append_unique("\\a\\b\\/"));
    EXPECT_TRUE(roots.append_unique("C:\\Work\\Proj\\"));
    EXPECT_FALSE(roots.append_unique("c:/work/proj"));
    EXPECT_TRUE(roots.append_unique("/a//b"));
    EXPECT_TRUE(roots.append_unique("/a/c"));
    roots.clear();
    EXPECT_EQ(roots.size(), 0u);
    EXPECT_FALSE(roots.contains("/a/b"));
    EXPECT_TRUE(roots.append_unique("/z"));
    EXPECT_EQ(roots[0], "/z");
}

TEST(JoinPath, PutsOneSeparatorBetween) {
    EXPECT_EQ(join_path("/a/b", "c"), "/a/b/c");
}

// A scrubbed environment with an empty code-base folder, so no test reaches a real tool or folder.
class LocatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::scrub_program_environment(env);
        env.set("KAELIX_CODEBASES_DIR", tmp / "no-codebases");
        env.set("KAELIX_TMUX_BIN", "/bin/true");
        env.set("KAELIX_CONFIG_BIN", "/bin/true");
    }

    // A session directory <root>/<name> holding `file` with `content`.
    void add_session(const std::string& root, const std::string& name, const std::string& file,
                     const std::string& content = "{}") {
        write_file(root + "/" + name + "/" + file, content);
    }

    std::vector<std::string> built_roots() {
        SessionRoots roots;
        build_session_roots(roots);
        std::vector<std::string> entries;
        for (std::size_t i = 0; i < roots.size(); ++i) {
            entries.emplace_back(roots[i]);
        }
        return entries;
    }

    ScopedTempDir tmp;
    ScopedEnv env;
};

TEST_F(LocatorTest, SessionsDirsListIsTakenAloneAndUnchecked) {
    make_dirs(tmp / "single/.kaelix/sessions");
    env.set("KAELIX_SESSIONS_DIR", tmp / "single/.kaelix/sessions");
    env.set("KAELIX_SESSIONS_DIRS", "/missing/a;;/missing/b");
    EXPECT_EQ(built_roots(), (std::vector<std::string>{"/missing/a", "/missing/b"}));
    env.set("KAELIX_SESSIONS_DIRS", ";");
    EXPECT_EQ(built_roots(), std::vector<std::string>{});
}

TEST_F(LocatorTest, SessionsDirsListReads8191CharactersAndStopsAt4000Entries) {
    env.set("KAELIX_SESSIONS_DIRS", std::string(8189, 'a') + ";bc");
    EXPECT_EQ(built_roots(), (std::vector<std::string>{std::string(1023, 'a'), "b"}));
    std::string dirs;
    for (int i = 0; i < 4001; ++i) {
        dirs += i < 3999 ? "r;" : "s;";
    }
    env.set("KAELIX_SESSIONS_DIRS", dirs);
    std::vector<std::string> roots = built_roots();
    ASSERT_EQ(roots.size(), k_max_session_roots);
    EXPECT_EQ(roots[3998], "r");
    EXPECT_EQ(roots[3999], "s");
}

TEST_F(LocatorTest, SessionsDirSettingThenCodeBaseCheckoutsThenWorktrees) {
    std::string codebases = tmp / "cb";
    make_dirs(codebases + "/proj/.kaelix/sessions");
    make_dirs(codebases + "/.worktrees/feat/.kaelix/sessions");
    make_dirs(codebases + "/plain");
    make_dirs(codebases + "/.hidden/.kaelix/sessions");
    make_dirs(tmp / "own/.kaelix/sessions");
    env.set("KAELIX_SESSIONS_DIR", tmp / "own/.kaelix/sessions");
    env.set("KAELIX_CODEBASES_DIR", " " + codebases + "/;" + tmp / "missing");
    EXPECT_EQ(built_roots(), (std::vector<std::string>{tmp / "own/.kaelix/sessions",
                                                       codebases + "/proj/.kaelix/sessions",
                                                       codebases + "/.worktrees/feat/.kaelix/sessions"}));
}

TEST_F(LocatorTest, MissingSessionsDirSettingAddsNothingAndDuplicatesAreDropped) {
    std::string codebases = tmp / "cb";
    make_dirs(codebases + "/proj/.kaelix/sessions");
    env.set("KAELIX_SESSIONS_DIR", tmp / "missing/.kaelix/sessions");
    EXPECT_EQ(built_roots(), std::vector<std::string>{});
    env.set("KAELIX_CODEBASES_DIR", codebases + "," + codebases);
    env.set("KAELIX_SESSIONS_DIR", codebases + "/proj/.kaelix/sessions//");
    EXPECT_EQ(built_roots(), std::vector<std::string>{codebases + "/proj/.kaelix/sessions//"});
}

TEST_F(LocatorTest, RemoteBaseIsTheCodeBaseListWhenCodebasesDirIsUnset) {
    make_dirs(tmp / "remote/proj/.kaelix/sessions");
    env.unset("KAELIX_CODEBASES_DIR");
    env.set("TMUX_REMOTE_BASE", tmp / "remote");
    EXPECT_EQ(built_roots(), std::vector<std::string>{tmp / "remote/proj/.kaelix/sessions"});
}

TEST_F(LocatorTest, CodeBaseListingStopsWhenTheTableIsFull) {
    std::string codebases = tmp / "cb";
    make_dirs(codebases + "/a/.kaelix/sessions");
    make_dirs(codebases + "/b/.kaelix/sessions");
    make_dirs(codebases + "/.worktrees/late/.kaelix/sessions");
    env.set("KAELIX_CODEBASES_DIR", codebases);
    SessionRoots roots;
    for (std::size_t i = 0; i < k_max_session_roots - 1; ++i) {
        roots.append("/r" + std::to_string(i));
    }
    add_code_base_roots(roots);
    ASSERT_EQ(roots.size(), k_max_session_roots);
    EXPECT_TRUE(same_path(roots[k_max_session_roots - 1], codebases + "/a/.kaelix/sessions") ||
                same_path(roots[k_max_session_roots - 1], codebases + "/b/.kaelix/sessions"));
}

TEST_F(LocatorTest, SoughtSessionStopsTheTableAtItsFirstRoot) {
    std::string own = tmp / "own/.kaelix/sessions";
    std::string codebases = tmp / "cb";
    make_dirs(codebases + "/proj/.kaelix/sessions");
    add_session(own, "s1", "conversation.json");
    env.set("KAELIX_SESSIONS_DIR", own);
    env.set("KAELIX_CODEBASES_DIR", codebases);
    SessionRoots roots;
    roots.seek("s1");
    build_session_roots(roots);
    EXPECT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots.hit(), 0u);

    roots.seek("s2");
    build_session_roots(roots);
    EXPECT_EQ(roots.size(), 2u);
    EXPECT_FALSE(roots.hit());

    env.set("KAELIX_SESSIONS_DIRS", "/missing;" + own + ";/after");
    roots.seek("s1");
    build_session_roots(roots);
    EXPECT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots.hit(), 1u);
}

// Seeking may skip the directory tests of roots listed before the hit, but never changes
// which root is hit, nor the table when there is no hit.
TEST_F(LocatorTest, SeekingHitsTheSameRootAsTheCompleteTable) {
    std::string codebases = tmp / "cb";
    for (int i = 0; i < 30; ++i) {
        make_dirs(codebases + "/c" + std::to_string(i) + "/.kaelix/sessions");
    }
    make_dirs(codebases + "/no-sessions");
    // Same path to same_path, different folders here: whichever is listed second is a duplicate.
    make_dirs(codebases + "/Twin/.kaelix/sessions");
    add_session(codebases + "/twin/.kaelix/sessions", "twin-only", "meta.json");
    // A session folder without its files is no hit.
    make_dirs(codebases + "/c3/.kaelix/sessions/s1");
    add_session(codebases + "/c17/.kaelix/sessions", "s1", "conversation.json");
    add_session(codebases + "/.worktrees/w/.kaelix/sessions", "s1", "meta.json");
    add_session(codebases + "/.worktrees/w/.kaelix/sessions", "wt-only", "meta.json");
    env.set("KAELIX_CODEBASES_DIR", codebases);

    const std::vector<std::string> complete = built_roots();
    for (const char* id : {"s1", "twin-only", "wt-only", "nowhere"}) {
        std::optional<std::size_t> expected;
        for (std::size_t i = 0; i < complete.size() && !expected; ++i) {
            if (test_support::file_exists(complete[i] + "/" + id + "/meta.json") ||
                test_support::file_exists(complete[i] + "/" + id + "/conversation.json")) {
                expected = i;
            }
        }
        SessionRoots roots;
        roots.seek(id);
        build_session_roots(roots);
        if (expected) {
            ASSERT_TRUE(roots.hit()) << id;
            EXPECT_EQ(roots[*roots.hit()], complete[*expected]) << id;
        } else {
            EXPECT_FALSE(roots.hit()) << id;
            std::vector<std::string> entries;
            for (std::size_t i = 0; i < roots.size(); ++i) {
                entries.emplace_back(roots[i]);
            }
            EXPECT_EQ(entries, complete) << id;
        }
    }
}

TEST_F(LocatorTest, SeekingStillStopsAtTheTableLimit) {
    std::string codebases = tmp / "cb";
    make_dirs(codebases + "/a/.kaelix/sessions");
    add_session(codebases + "/b/.kaelix/sessions", "s1", "meta.json");
    env.set("KAELIX_CODEBASES_DIR", codebases);
    SessionRoots roots;
    roots.seek("s1");
    for (std::size_t i = 0; i < k_max_session_roots - 2; ++i) {
        roots.append("/r" + std::to_string(i));
    }
    add_code_base_roots(roots);
    // Room for two: b is hit wherever it is listed.
    ASSERT_TRUE(roots.hit());
    EXPECT_TRUE(same_path(roots[*roots.hit()], codebases + "/b/.kaelix/sessions"));

    roots.clear();
    for (std::size_t i = 0; i < k_max_session_roots - 1; ++i) {
        roots.append("/r" + std::to_string(i));
    }
    add_code_base_roots(roots);
    // Room for one: b is hit only when it is listed before a.
    bool b_first = false;
    for (DirectoryListing listing(codebases.c_str()); const char* name = listing.next_name();) {
        if (name == std::string("a") || name == std::string("b")) {
            b_first = name == std::string("b");
            break;
        }
    }
    EXPECT_EQ(roots.hit().has_value(), b_first);
    EXPECT_EQ(roots.size(), k_max_session_roots);
}

TEST_F(LocatorTest, EmptyIdFindsNothing) {
    EXPECT_FALSE(locate_session(""));
}

TEST_F(LocatorTest, DirectLookupTakesTheFirstRootHoldingTheSession) {
    std::string first = tmp / "first";
    std::string second = tmp / "second";
    add_session(second, "s1", "meta.json");
    env.set("KAELIX_SESSIONS_DIRS", first + ";" + second);
    std::optional<SessionLocation> found = locate_session("s1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->sessions_dir, second);
    EXPECT_EQ(found->session_name, "s1");

    add_session(first, "s1", "conversation.json");
    found = locate_session("s1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->sessions_dir, first);
    EXPECT_EQ(locate_slots_path("s1"), first + "/s1/slots.json");

    EXPECT_FALSE(locate_session("other"));
    EXPECT_FALSE(locate_slots_path("other"));
}

TEST_F(LocatorTest, RecordedCwdRedirectsOnlyWhenItsSessionsDirHoldsTheSession) {
    std::string root = tmp / "root";
    std::string worktree = tmp / "work/proj";
    std::string escaped_worktree;
    for (char c : worktree) {
        escaped_worktree += c == '/' ? std::string("\\/") : std::string(1, c);
    }
    add_session(root, "s1", "meta.json", R"({"cwd":")" + escaped_worktree + R"("})");
    env.set("KAELIX_SESSIONS_DIRS", root);

    EXPECT_EQ(locate_session("s1")->sessions_dir, root);
    add_session(worktree + "/.kaelix/sessions", "s1", "conversation.json");
    EXPECT_EQ(locate_session("s1")->sessions_dir, root);
    add_session(worktree + "/.kaelix/sessions", "s1", "meta.json");
    EXPECT_EQ(locate_session("s1")->sessions_dir, worktree + "/.kaelix/sessions");
}

TEST_F(LocatorTest, SessionWithoutMetaKeepsItsRoot) {
    std::string root = tmp / "root";
    add_session(root, "s1", "conversation.json");
    env.set("KAELIX_SESSIONS_DIRS", root);
    EXPECT_EQ(redirect_by_cwd(root, "s1"), root);
    EXPECT_EQ(locate_session("s1")->sessions_dir, root);
}

}  // namespace
