// The sources of the session-roots table, in their order, as a whole table shows them.
#include "root_sources.h"

#include <gtest/gtest.h>

#include "locator_test_support.h"
#include "test_support.h"

namespace {

using test_support::make_dirs;

TEST_F(LocatorTest, SessionsDirsListIsTakenAloneAndUnchecked) {
    make_dirs(tmp / "single/.kaelix/sessions");
    // This directory exists and would be a root by itself, so its absence from both results shows
    // that the list shuts out the other sources, even when the list holds nothing but a separator.
    env.set("KAELIX_SESSIONS_DIR", tmp / "single/.kaelix/sessions");
    env.set("KAELIX_SESSIONS_DIRS", "/missing/a;;/missing/b");
    EXPECT_EQ(built_roots(), (std::vector<std::string>{"/missing/a", "/missing/b"}));
    env.set("KAELIX_SESSIONS_DIRS", ";");
    EXPECT_EQ(built_roots(), std::vector<std::string>{});
}

TEST_F(LocatorTest, SessionsDirsListReads8191CharactersAndStopsAt4000Entries) {
    // The cut at 8191 characters keeps 8189 letters, the separator and b, and drops c. The long
    // piece is then cut to 1023.
    env.set("KAELIX_SESSIONS_DIRS", std::string(8189, 'a') + ";bc");
    EXPECT_EQ(built_roots(), (std::vector<std::string>{std::string(1023, 'a'), "b"}));
    std::string dirs;
    for (int i = 0; i < 4001; ++i) {
        // Gives 3999 times r and twice s, 8002 characters in all, so the limit on entries is met
        // before the one on length. Equal entries are kept, and only the first s fits, at index
        // 3999.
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
    // Has a sessions directory but a hidden name, so it is passed over. The .worktrees folder is
    // hidden too and is reached only because it is listed by itself.
    make_dirs(codebases + "/.hidden/.kaelix/sessions");
    make_dirs(tmp / "own/.kaelix/sessions");
    env.set("KAELIX_SESSIONS_DIR", tmp / "own/.kaelix/sessions");
    // The space before the folder and the slash after it do not show in the roots, and the missing
    // folder adds none.
    env.set("KAELIX_CODEBASES_DIR", " " + codebases + "/;" + tmp / "missing");
    EXPECT_EQ(built_roots(),
              (std::vector<std::string>{tmp / "own/.kaelix/sessions", codebases + "/proj/.kaelix/sessions",
                                        codebases + "/.worktrees/feat/.kaelix/sessions"}));
}

TEST_F(LocatorTest, MissingSessionsDirSettingAddsNothingAndDuplicatesAreDropped) {
    std::string codebases = tmp / "cb";
    make_dirs(codebases + "/proj/.kaelix/sessions");
    env.set("KAELIX_SESSIONS_DIR", tmp / "missing/.kaelix/sessions");
    EXPECT_EQ(built_roots(), std::vector<std::string>{});
    env.set("KAELIX_CODEBASES_DIR", codebases + "," + codebases);
    // Taken first and as written, so the root keeps its two slashes. The same checkout, then found
    // twice through the code-base list, compares as the same path and is dropped.
    env.set("KAELIX_SESSIONS_DIR", codebases + "/proj/.kaelix/sessions//");
    EXPECT_EQ(built_roots(), std::vector<std::string>{codebases + "/proj/.kaelix/sessions//"});
}

TEST_F(LocatorTest, RemoteBaseIsTheCodeBaseListWhenCodebasesDirIsUnset) {
    make_dirs(tmp / "remote/proj/.kaelix/sessions");
    // The fixture sets this variable, and it has to go before the remote base can count.
    env.unset("KAELIX_CODEBASES_DIR");
    env.set("TMUX_REMOTE_BASE", tmp / "remote");
    EXPECT_EQ(built_roots(), std::vector<std::string>{tmp / "remote/proj/.kaelix/sessions"});
}

}  // namespace
