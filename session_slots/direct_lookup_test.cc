// The direct lookup: the table built for the sought id, the first root that holds the session,
// and the cwd redirect of what it found.
#include "direct_lookup.h"

#include <gtest/gtest.h>

#include "locator_test_support.h"
#include "platform.h"
#include "root_sources.h"
#include "session_paths.h"
#include "test_support.h"

namespace {

using test_support::make_dirs;

// Takes `count` made-up roots into `table`.
void take_roots(SeekingTable& table, std::size_t count) {
    // The made-up paths differ from one another, so a test can count on how many table slots they
    // use up.
    for (std::size_t i = 0; i < count; ++i) {
        table.take("/r" + std::to_string(i));
    }
}

// The direct-lookup stage run by a new context.
std::optional<SessionLocation> look_up(std::string_view id) {
    // A context remembers the settings it has read, so each look-up needs a new one to see what
    // env.set changed since the last.
    LocateContext context;
    return direct_lookup_stage(context, id).found;
}

// The same id is looked up before and after the earlier root gains the session, so the order of
// the setting, not of creation, must decide the hit.
TEST_F(LocatorTest, DirectLookupTakesTheFirstRootHoldingTheSession) {
    std::string first = tmp / "first";
    std::string second = tmp / "second";
    add_session(second, "s1", "meta.json");
    env.set("KAELIX_SESSIONS_DIRS", first + ";" + second);
    std::optional<SessionLocation> found = look_up("s1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->sessions_dir, second);
    EXPECT_EQ(found->session_name, "s1");

    // conversation.json alone is enough for a hit, and the folder in the second root is still
    // there when the first takes over.
    add_session(first, "s1", "conversation.json");
    found = look_up("s1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->sessions_dir, first);

    EXPECT_FALSE(look_up("other"));
}

// The redirect target is built up one file at a time, and the answer may move only at the last
// step.
TEST_F(LocatorTest, RecordedCwdRedirectsOnlyWhenItsSessionsDirHoldsTheSession) {
    std::string root = tmp / "root";
    std::string worktree = tmp / "work/proj";
    std::string escaped_worktree;
    // Slashes are written in their escaped JSON form, so the redirect works only if the recorded
    // cwd is unescaped when it is read.
    for (char c : worktree) {
        escaped_worktree += c == '/' ? std::string("\\/") : std::string(1, c);
    }
    add_session(root, "s1", "meta.json", R"({"cwd":")" + escaped_worktree + R"("})");
    env.set("KAELIX_SESSIONS_DIRS", root);

    EXPECT_EQ(look_up("s1")->sessions_dir, root);
    add_session(worktree + "/.kaelix/sessions", "s1", "conversation.json");
    // conversation.json makes a folder a hit in the direct lookup but is not enough for a
    // redirect, which asks for a readable meta.json.
    EXPECT_EQ(look_up("s1")->sessions_dir, root);
    add_session(worktree + "/.kaelix/sessions", "s1", "meta.json");
    EXPECT_EQ(look_up("s1")->sessions_dir, worktree + "/.kaelix/sessions");
}

// Without a meta.json there is no recorded cwd to follow. The redirect is checked on its own
// first, then through the whole stage.
TEST_F(LocatorTest, SessionWithoutMetaKeepsItsRoot) {
    std::string root = tmp / "root";
    add_session(root, "s1", "conversation.json");
    env.set("KAELIX_SESSIONS_DIRS", root);
    LocateContext context;
    EXPECT_EQ(redirect_by_cwd(context, root, "s1"), root);
    EXPECT_EQ(look_up("s1")->sessions_dir, root);
}

TEST_F(LocatorTest, SoughtSessionStopsTheTableAtItsFirstRoot) {
    std::string own = tmp / "own/.kaelix/sessions";
    std::string codebases = tmp / "cb";
    make_dirs(codebases + "/proj/.kaelix/sessions");
    add_session(own, "s1", "conversation.json");
    env.set("KAELIX_SESSIONS_DIR", own);
    env.set("KAELIX_CODEBASES_DIR", codebases);
    LocateContext context;
    // The hit in the first root ends the build, so the code-base root is not in the table.
    EXPECT_EQ(build_session_roots(context, "s1"), 0u);
    EXPECT_EQ(context.roots().size(), 1u);

    // An id that no root holds needs the complete table: own and the code base's sessions folder.
    // The same context is used again, so this also shows that the table is emptied first.
    EXPECT_EQ(build_session_roots(context, "s2"), std::nullopt);
    EXPECT_EQ(context.roots().size(), 2u);

    env.set("KAELIX_SESSIONS_DIRS", "/missing;" + own + ";/after");
    // The first context has already remembered its settings and would not see
    // KAELIX_SESSIONS_DIRS.
    LocateContext configured;
    // A configured root that does not exist still takes slot 0, so own is at index 1, and /after
    // is never taken.
    EXPECT_EQ(build_session_roots(configured, "s1"), 1u);
    EXPECT_EQ(configured.roots().size(), 2u);
}

// Seeking may skip the directory tests of roots listed before the hit, but never changes
// which root is hit, nor the table when there is no hit.
TEST_F(LocatorTest, SeekingHitsTheSameRootAsTheCompleteTable) {
    // Many sibling folders make it likely that the listing puts several roots before the one that
    // holds the session.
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

    // The reference table, against which each seeking build below is measured.
    const std::vector<std::string> complete = built_roots();
    LocateContext context;
    // s1 is in two roots, twin-only depends on which twin is listed first, wt-only is found only
    // under .worktrees, and nowhere forces the complete table. One context serves all four, so
    // nothing may be left over from the id before.
    for (const char* id : {"s1", "twin-only", "wt-only", "nowhere"}) {
        std::optional<std::size_t> expected;
        for (std::size_t i = 0; i < complete.size() && !expected; ++i) {
            // The expected hit is worked out from the files alone: the first root of the complete
            // table with either session file.
            if (test_support::file_exists(complete[i] + "/" + id + "/meta.json") ||
                test_support::file_exists(complete[i] + "/" + id + "/conversation.json")) {
                expected = i;
            }
        }
        const std::optional<std::size_t> hit = build_session_roots(context, id);
        if (expected) {
            ASSERT_TRUE(hit) << id;
            // Paths are compared, not indexes, since roots that were passed over without a
            // directory test may be absent from the seeking table.
            EXPECT_EQ(context.roots()[*hit], complete[*expected]) << id;
        } else {
            EXPECT_FALSE(hit) << id;
            EXPECT_EQ(entries_of(context.roots()), complete) << id;
        }
    }
}

TEST_F(LocatorTest, CodeBaseListingStopsWhenTheTableIsFull) {
    std::string codebases = tmp / "cb";
    make_dirs(codebases + "/a/.kaelix/sessions");
    make_dirs(codebases + "/b/.kaelix/sessions");
    make_dirs(codebases + "/.worktrees/late/.kaelix/sessions");
    env.set("KAELIX_CODEBASES_DIR", codebases);
    LocateContext context;
    // An empty id is never hit, so only the full table can stop this build.
    SeekingTable table(context, "");
    // One slot is left for three candidate folders.
    take_roots(table, k_max_session_roots - 1);
    add_code_base_roots(context, table);
    const SessionRoots& roots = context.roots();
    ASSERT_EQ(roots.size(), k_max_session_roots);
    // The order of a directory listing is not fixed, so either a or b may take the last slot, but
    // the worktree folder must not.
    EXPECT_TRUE(same_path(roots[k_max_session_roots - 1], codebases + "/a/.kaelix/sessions") ||
                same_path(roots[k_max_session_roots - 1], codebases + "/b/.kaelix/sessions"));
}

TEST_F(LocatorTest, SeekingStillStopsAtTheTableLimit) {
    std::string codebases = tmp / "cb";
    make_dirs(codebases + "/a/.kaelix/sessions");
    add_session(codebases + "/b/.kaelix/sessions", "s1", "meta.json");
    env.set("KAELIX_CODEBASES_DIR", codebases);
    LocateContext context;
    {
        SeekingTable table(context, "s1");
        // Two slots are left, enough for a and b in either order.
        take_roots(table, k_max_session_roots - 2);
        add_code_base_roots(context, table);
        // Room for two: b is hit wherever it is listed.
        ASSERT_TRUE(table.hit());
        EXPECT_TRUE(same_path(context.roots()[*table.hit()], codebases + "/b/.kaelix/sessions"));
    }
    // A new SeekingTable empties the context's table, so the made-up roots are counted from zero
    // again.
    SeekingTable table(context, "s1");
    take_roots(table, k_max_session_roots - 1);
    add_code_base_roots(context, table);
    // Room for one: b is hit only when it is listed before a.
    bool b_first = false;
    // The folder is listed once more to learn which of the two comes first. This relies on an
    // unchanged folder being listed in the same order twice.
    for (DirectoryListing listing(codebases.c_str()); const char* name = listing.next_name();) {
        // The std::string makes this a comparison of text; two char pointers would be compared by
        // address.
        if (name == std::string("a") || name == std::string("b")) {
            b_first = name == std::string("b");
            break;
        }
    }
    EXPECT_EQ(table.hit().has_value(), b_first);
    // The last slot is filled either way: by b as the hit, or by a, which leaves no room for b.
    EXPECT_EQ(context.roots().size(), k_max_session_roots);
}

}  // namespace
