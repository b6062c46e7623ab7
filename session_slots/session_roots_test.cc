#include "session_roots.h"

#include <gtest/gtest.h>

#include "locator_test_support.h"
#include "platform.h"
#include "session_paths.h"
#include "test_support.h"

namespace {

using test_support::make_dirs;
using test_support::ScopedEnv;
using test_support::ScopedTempDir;
using test_support::write_file;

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
    // Another folder where file names tell letter case apart.
    EXPECT_EQ(roots.append_unique("/A/B/"), !k_case_blind_file_names);
    EXPECT_FALSE(roots.append_unique("\\a\\b\\/"));
    EXPECT_TRUE(roots.append_unique("C:\\Work\\Proj\\"));
    EXPECT_EQ(roots.append_unique("c:/work/proj"), !k_case_blind_file_names);
    EXPECT_FALSE(roots.append_unique("C:/Work/Proj"));
    EXPECT_TRUE(roots.append_unique("/a//b"));
    EXPECT_TRUE(roots.append_unique("/a/c"));
    roots.clear();
    EXPECT_EQ(roots.size(), 0u);
    EXPECT_FALSE(roots.contains("/a/b"));
    EXPECT_TRUE(roots.append_unique("/z"));
    EXPECT_EQ(roots[0], "/z");
}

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

}  // namespace
