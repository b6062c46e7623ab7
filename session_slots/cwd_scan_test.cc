// The working-directory scan: matching recorded cwds, and the latest matching session.
#include "cwd_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "locator_test_support.h"
#include "test_support.h"

namespace {

using test_support::ScopedTempDir;

// Sessions are dated by fixed offsets from this time, so which one is latest does not depend on
// how fast the test runs.
constexpr std::int64_t k_base_time = 1'700'000'000;

// The scan by a new context whose table holds `roots`.
std::optional<SessionLocation> scan(std::string_view target,
                                    std::string_view id,
                                    const std::vector<std::string>& roots) {
    // The roots go straight into the table, without the search that normally fills it, so a test
    // controls both which roots are scanned and their order.
    LocateContext context;
    for (const std::string& root : roots) {
        context.roots().append(root);
    }
    return scan_session_cwds(context, target, id);
}

// ---- matching a recorded cwd ----

struct CwdMatchCase {
    const char* recorded;
    const char* target;
    bool expected;
};

// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as
// CwdMatchCase.
void PrintTo(const CwdMatchCase& c, std::ostream* os) {
    *os << c.recorded << " vs " << c.target;
}

class CwdMatches : public testing::TestWithParam<CwdMatchCase> {};

TEST_P(CwdMatches, SamePathTailOrDashRule) {
    EXPECT_EQ(cwd_matches(GetParam().recorded, GetParam().target), GetParam().expected)
        << GetParam().recorded << " vs " << GetParam().target;
}

// The tail rule needs a separator just before the tail: in "C:\x\team\proj" the nine characters of
// "TEAM/proj" start at index 5, and index 4 is a backslash. The dash rule cuts the last folder
// name at its first dash, so "myproj-fix-login" answers to "fix-login" but not to "login". In
// "/w/proj-Fix\Login" the last name is only "Login", which has no dash, and "proj-fix" has no
// separator, so the dash rule is not applied to it.
INSTANTIATE_TEST_SUITE_P(Cases,
                         CwdMatches,
                         testing::Values(
                             // same path
                             CwdMatchCase{"C:\\Work\\Proj\\", "c:/work/proj", true},
                             // Recorded names, not folders of this disk: case-blind on every platform.
                             CwdMatchCase{"/W/Proj", "/w/proj", true},
                             CwdMatchCase{"/w/proj", "/w/proj//", true},
                             CwdMatchCase{"/w//proj", "/w/proj", false},
                             // a full target that is another path never matches by name
                             CwdMatchCase{"/a/proj", "/b/proj", false},
                             CwdMatchCase{"/a/proj", "\\proj", false},
                             // tail rule
                             CwdMatchCase{"C:\\codebases\\myproj", "myproj", true},
                             CwdMatchCase{"d:/work/MyProj", "myproj", true},
                             CwdMatchCase{"C:\\x\\team\\proj", "TEAM/proj", true},
                             CwdMatchCase{"C:\\x\\myproj2", "myproj", false},
                             CwdMatchCase{"C:\\x\\amyproj", "myproj", false},
                             CwdMatchCase{"myproj", "myproj", true},
                             CwdMatchCase{"xmyproj", "myproj", false},
                             // dash rule
                             CwdMatchCase{"C:\\x\\repo-myproj", "myproj", true},
                             CwdMatchCase{"C:\\codebases\\.worktrees\\myproj-fix-login", "fix-login", true},
                             CwdMatchCase{"C:\\codebases\\.worktrees\\myproj-fix-login", "fix", false},
                             CwdMatchCase{"C:\\codebases\\.worktrees\\myproj-fix-login", "login", false},
                             CwdMatchCase{"/w/proj-Fix\\Login", "fix/login", false},
                             CwdMatchCase{"/w/proj-FIX", "fix", true},
                             CwdMatchCase{"proj-fix", "fix", false},
                             CwdMatchCase{"/w/proj-", "proj", false}));

// ---- working-directory scan ----

class ScanSessionCwds : public testing::Test {
protected:
    std::string root(const std::string& name) const { return temp_ / (name + "/.kaelix/sessions"); }
    // A session in `root_dir` whose meta.json `meta` is modified at `time`.
    void add_session(const std::string& root_dir,
                     const std::string& name,
                     const std::string& meta,
                     std::int64_t time) const {
        // The scan ranks sessions by the modification time of meta.json, not of the session
        // folder, so that file is the one dated, after it is written.
        const std::string path = root_dir + "/" + name + "/meta.json";
        test_support::write_file(path, meta);
        test_support::set_mtime(path, time);
    }
    // `cwd` goes into the JSON unescaped, so a backslash must arrive already doubled: "C:\\\\x" in
    // the source is C:\\x in the file and C:\x once read. `more` has to bring its own leading
    // comma.
    static std::string with_cwd(const std::string& cwd, const std::string& more = "") {
        return R"({"cwd":")" + cwd + R"(")" + more + "}";
    }

    ScopedTempDir temp_;
};

TEST_F(ScanSessionCwds, LatestMatchingSessionNamedByItsFolder) {
    add_session(root("r1"), "20240101-a", with_cwd("C:\\\\x\\\\myproj"), k_base_time);
    add_session(root("r2"), "20240102-b", with_cwd("/home/u/myproj"), k_base_time + 10);
    // This session is the newest and its folder name sorts last, but its cwd does not match, so
    // neither may win it the search.
    add_session(root("r2"), "20240103-c", with_cwd("/home/u/other"), k_base_time + 20);
    const auto location = scan("myproj", "myproj", {root("r1"), root("r2")});
    ASSERT_TRUE(location);
    EXPECT_EQ(location->sessions_dir, root("r2"));
    EXPECT_EQ(location->session_name, "20240102-b");
}

TEST_F(ScanSessionCwds, TmuxMatchComparesTheIdNotTheTarget) {
    // Both sessions match the target, and this one is newer. It loses for "bot1" only because it
    // records another tmux session, and wins once the id is "team".
    add_session(root("r1"), "other-tmux", with_cwd("/w/proj", R"(,"tmux_session":"team")"), k_base_time + 10);
    add_session(root("r1"), "named", with_cwd("/w/proj", R"(,"tmux_session":"bot1")"), k_base_time);
    const auto location = scan("/w/proj", "bot1", {root("r1")});
    ASSERT_TRUE(location);
    EXPECT_EQ(location->session_name, "named");
    const auto for_team = scan("/w/proj", "team", {root("r1")});
    ASSERT_TRUE(for_team);
    EXPECT_EQ(for_team->session_name, "other-tmux");
}

TEST_F(ScanSessionCwds, SessionsWithoutUsableCwdAreSkipped) {
    // Each entry lacks one thing. The first has the right tmux session but no cwd, and the second
    // has an empty cwd. The third would match by its cwd but is skipped for its leading dot. The
    // last has the cwd in conversation.json, which the scan does not read.
    add_session(root("r1"), "no-cwd", R"({"tmux_session":"bot1"})", k_base_time);
    add_session(root("r1"), "empty-cwd", with_cwd(""), k_base_time);
    add_session(root("r1"), ".hidden", with_cwd("/w/bot1"), k_base_time);
    test_support::write_file(root("r1") + "/no-meta/conversation.json", with_cwd("/w/bot1"));
    EXPECT_EQ(scan("bot1", "bot1", {root("r1")}), std::nullopt);
}

TEST_F(ScanSessionCwds, UnlistableRootsArePassedOverAndTiesKeepTheFirst) {
    add_session(root("r1"), "first", with_cwd("/w/bot1"), k_base_time);
    add_session(root("r2"), "second", with_cwd("/w/bot1"), k_base_time);
    // The missing root comes first to show that the scan goes on after it. At equal times the
    // earlier root wins, because a later match must have a strictly greater time to replace it.
    const auto location = scan("bot1", "bot1", {temp_ / "missing", root("r1"), root("r2")});
    ASSERT_TRUE(location);
    EXPECT_EQ(location->sessions_dir, root("r1"));
    EXPECT_EQ(location->session_name, "first");
}

TEST_F(ScanSessionCwds, ResultRedirectedToTheSessionsOfItsCwd) {
    const std::string project = temp_ / "proj";
    add_session(root("r1"), "s1", with_cwd(project), k_base_time);
    // The project has no sessions folder yet, so the answer stays with the scanned root.
    EXPECT_EQ(scan("proj", "bot1", {root("r1")})->sessions_dir, root("r1"));
    // "{}" is enough: the redirect asks only that a meta.json of the same session name can be read
    // there, not what it records.
    test_support::write_file(project + "/.kaelix/sessions/s1/meta.json", "{}");
    EXPECT_EQ(scan("proj", "bot1", {root("r1")})->sessions_dir, project + "/.kaelix/sessions");
}

TEST_F(ScanSessionCwds, NothingWithAnEmptyTable) {
    EXPECT_EQ(scan("bot1", "bot1", {}), std::nullopt);
}

}  // namespace
