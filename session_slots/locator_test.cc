#include "locator.h"

#include <gtest/gtest.h>

#include "locator_test_support.h"
#include "session_paths.h"

namespace {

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
    EXPECT_EQ(locate_slots_path("s1"), join_slash(first, "s1/slots.json"));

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
