/*
 * Checks the locator's last resorts against made-up registries and session folders. Registry tests
 * put JSON into a fake kaelix-tmux and go through query_tmux_registry, so running the tool,
 * reading its output and choosing a worktree are tested together. The cwd rules are a plain table
 * of pairs given to cwd_matches. Scan tests write meta.json files with set times under a temporary
 * folder, build a table of those roots and look at which session wins.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "config_lookup.h"
#include "locator_test_support.h"
#include "locator_fallbacks.h"
#include "test_support.h"

namespace {

using test_support::ScopedEnv;
using test_support::ScopedTempDir;

// Sessions get this time plus a small offset, so which one is the latest depends neither on the
// clock nor on how fast the files are written.
constexpr std::int64_t k_base_time = 1'700'000'000;

// Keeps the order of `entries`, which the tests rely on: with equal times, the session of the root
// listed first is expected.
SessionRoots roots_of(const std::vector<std::string>& entries) {
    SessionRoots roots;
    for (const std::string& entry : entries) {
        roots.append(entry);
    }
    return roots;
}

// ---- tmux registry ----

class TmuxRegistry : public testing::Test {
protected:
    // The constructor body runs after env_ and output_ exist and before SetUp, so the tool lookup
    // there already sees the scrubbed environment.
    TmuxRegistry() { test_support::scrub_program_environment(env_); }
    // The lookup must find the fake, or the tests would depend on a tool installed on the machine.
    // A fatal failure in SetUp makes gtest skip the test body.
    void SetUp() override { ASSERT_EQ(tmux_tool_path(), tool().path()); }
    // One fake serves the whole test program, so its run count carries over from test to test and
    // has to be compared with an earlier reading.
    static const FakeRegistryTool& tool() { return FakeRegistryTool::instance(); }

    ScopedEnv env_;
    ScopedRegistryOutput output_;
};

struct RegistryCase {
    // Becomes the last part of the test's name: gtest takes letters, digits and underscores there,
    // and no duplicates within the suite.
    const char* label;
    std::string output;
    // Session roots for the table. They matter when the entry named exactly like the id has no
    // usable worktree: one is then derived from a root.
    std::vector<std::string> roots;
    std::optional<std::string> expected;
};

void PrintTo(const RegistryCase& c, std::ostream* os) { *os << c.label; }

// Takes WithParamInterface rather than TestWithParam, since the fixture already derives from
// testing::Test and a second such base would be ambiguous.
class TmuxRegistryCases : public TmuxRegistry, public testing::WithParamInterface<RegistryCase> {};

// The id is "bot1" in each case; the cases vary the names, worktrees and roots around it.
TEST_P(TmuxRegistryCases, YieldsTheWorktreeOfTheSessionNamedByTheId) {
    output_.set(GetParam().output);
    EXPECT_EQ(query_tmux_registry("bot1", roots_of(GetParam().roots)), GetParam().expected);
}

// Order of choice: an exact name with a worktree, then a root ending in the id's folder plus
// .kaelix/sessions, then the first name containing the id. That last step includes the exact
// entry: with "bot1" listed before "bot1-b" it stops at "bot1" and gives nothing, while an earlier
// "team-bot1" gives /w/team. Lengths differ by source: a listed worktree of 601 bytes is cut to
// 511, but a derived one of 606 is passed over for the next root.
INSTANTIATE_TEST_SUITE_P(
    Cases, TmuxRegistryCases,
    testing::Values(
        RegistryCase{"exact_with_worktree",
                     R"({"sessions":[{"name":"team-bot1","worktree":"/w/team"},{"name":"bot1","worktree":"/w/bot1"}]})",
                     {},
                     "/w/bot1"},
        RegistryCase{"elements_of_other_shapes_passed_over",
                     R"({"sessions":[1,"bot1",{"worktree":"/w/x"},{"name":5,"worktree":"/w/y"},)"
                     R"({"name":"bot1","worktree":"/w/z"}],"other":true})",
                     {},
                     "/w/z"},
        RegistryCase{"first_member_of_a_name_counts",
                     R"({"sessions":[{"name":"bot1","worktree":"/w/first","worktree":"/w/second"}]})",
                     {},
                     "/w/first"},
        RegistryCase{"exact_derived_from_table",
                     R"({"sessions":[{"name":"bot1"}]})",
                     {"/r/other/.kaelix/sessions", "C:\\codebases\\bot1\\.kaelix\\sessions", "/r/bot1/.kaelix/sessions"},
                     "C:\\codebases\\bot1"},
        RegistryCase{"derived_case_blind",
                     R"({"sessions":[{"name":"bot1","worktree":""}]})",
                     {"/r/BOT1/.Kaelix/Sessions"},
                     "/r/BOT1"},
        RegistryCase{"derived_needs_separator_before_name",
                     R"({"sessions":[{"name":"bot1","worktree":7}]})",
                     {"/r/mybot1/.kaelix/sessions", "/r/bot1/.kaelix/sessions/"},
                     std::nullopt},
        RegistryCase{"derived_skips_too_long_worktree",
                     R"({"sessions":[{"name":"bot1"}]})",
                     {"/" + std::string(600, 'x') + "/bot1/.kaelix/sessions", "/short/bot1/.kaelix/sessions"},
                     "/short/bot1"},
        RegistryCase{"exact_without_worktree_ends_in_itself",
                     R"({"sessions":[{"name":"bot1"},{"name":"bot1-b","worktree":"/w/b"}]})",
                     {},
                     std::nullopt},
        RegistryCase{"exact_without_worktree_then_earlier_substring",
                     R"({"sessions":[{"name":"team-bot1","worktree":"/w/team"},{"name":"bot1"}]})",
                     {},
                     "/w/team"},
        RegistryCase{"first_substring_decides",
                     R"({"sessions":[{"name":"team-bot1","worktree":"/w/team"},{"name":"bot1-b","worktree":"/w/b"}]})",
                     {},
                     "/w/team"},
        RegistryCase{"first_substring_without_worktree_gives_none",
                     R"({"sessions":[{"name":"team-bot1"},{"name":"bot1-b","worktree":"/w/b"}]})",
                     {},
                     std::nullopt},
        RegistryCase{"name_compared_with_case",
                     R"({"sessions":[{"name":"BOT1","worktree":"/w/upper"}]})",
                     {},
                     std::nullopt},
        RegistryCase{"worktree_cut_to_511",
                     R"({"sessions":[{"name":"bot1","worktree":"/)" + std::string(600, 'w') + R"("}]})",
                     {},
                     "/" + std::string(510, 'w')},
        RegistryCase{"empty_array", R"({"sessions":[]})", {"/r/bot1/.kaelix/sessions"}, std::nullopt},
        RegistryCase{"sessions_an_object", R"({"sessions":{"name":"bot1","worktree":"/w"}})", {}, std::nullopt},
        RegistryCase{"root_an_array", R"([{"name":"bot1","worktree":"/w"}])", {}, std::nullopt},
        RegistryCase{"not_json", "bot1 /w/bot1\n", {}, std::nullopt},
        RegistryCase{"no_output", "", {"/r/bot1/.kaelix/sessions"}, std::nullopt}),
    [](const testing::TestParamInfo<RegistryCase>& info) { return std::string(info.param.label); });

TEST_F(TmuxRegistry, ToolRunWithItsListOptions) {
    output_.set(R"({"sessions":[{"name":"bot1","worktree":"/w/bot1"}]})");
    // Read before the query, because earlier tests may have run the shared fake already.
    const int before = tool().runs();
    EXPECT_EQ(query_tmux_registry("bot1", SessionRoots()), "/w/bot1");
    // Fatal on purpose: without exactly one new run, the arguments checked next could belong to an
    // earlier test.
    ASSERT_EQ(tool().runs(), before + 1);
    EXPECT_EQ(tool().last_argv(), (std::vector<std::string>{"--list", "--output-json"}));
}

// The wanted entry comes last, so output cut anywhere would lose it or leave broken JSON. No
// filler name contains "bot1", so none can match as a substring.
TEST_F(TmuxRegistry, OutputLargerThanTheFirstBufferIsReadWhole) {
    std::string output = R"({"sessions":[)";
    for (int i = 0; i < 5000; ++i) {
        output += R"({"name":"filler-)" + std::to_string(i) + R"(","worktree":"/w/filler"},)";
    }
    output += R"({"name":"bot1","worktree":"/w/at-the-end"}]})";
    // Keeps the test meaningful if the fillers are shortened: 5000 entries of 43 to 46 bytes make
    // about 229,000 bytes, well over the 131,072 asked for.
    ASSERT_GT(output.size(), 8u * 16384u);
    output_.set(output);
    EXPECT_EQ(query_tmux_registry("bot1", SessionRoots()), "/w/at-the-end");
}

// Line ends of Windows text output, placed between tokens and after the closing brace as well.
TEST_F(TmuxRegistry, CrLfOutputParses) {
    output_.set("{\r\n\"sessions\": [\r\n{\"name\": \"bot1\", \"worktree\": \"/w/bot1\"}\r\n]\r\n}\r\n");
    EXPECT_EQ(query_tmux_registry("bot1", SessionRoots()), "/w/bot1");
}

// ---- matching a recorded cwd ----

struct CwdMatchCase {
    const char* recorded;
    // A full path, which must match as a whole, or a bare name or tail, for which the tail and
    // dash rules apply.
    const char* target;
    bool expected;
};

void PrintTo(const CwdMatchCase& c, std::ostream* os) { *os << c.recorded << " vs " << c.target; }

class CwdMatches : public testing::TestWithParam<CwdMatchCase> {};

TEST_P(CwdMatches, SamePathTailOrDashRule) {
    EXPECT_EQ(cwd_matches(GetParam().recorded, GetParam().target), GetParam().expected)
        << GetParam().recorded << " vs " << GetParam().target;
}

// Separators at the end are ignored, but a doubled one inside is not. A tail must start at a
// separator or at the beginning, so "myproj" fails on "amyproj". The dash rule wants everything
// after the first dash of the last folder: "myproj-fix-login" matches "fix-login", but neither
// "fix" nor "login". It also needs a separator before that folder, so a bare "proj-fix" does not
// match "fix".
INSTANTIATE_TEST_SUITE_P(Cases, CwdMatches,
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
    void add_session(const std::string& root_dir, const std::string& name, const std::string& meta,
                     std::int64_t time) const {
        const std::string path = root_dir + "/" + name + "/meta.json";
        test_support::write_file(path, meta);
        // Must follow the write, which would set the time to now.
        test_support::set_mtime(path, time);
    }
    // `cwd` goes into the JSON unescaped, so callers double its backslashes themselves. `more` has
    // to begin with a comma, as it follows the cwd member directly.
    static std::string with_cwd(const std::string& cwd, const std::string& more = "") {
        return R"({"cwd":")" + cwd + R"(")" + more + "}";
    }

    ScopedTempDir temp_;
};

// The newest session, at +20, has another cwd and must not win; of the two that match, +10 beats
// +0 although it lies in the second root.
TEST_F(ScanSessionCwds, LatestMatchingSessionNamedByItsFolder) {
    add_session(root("r1"), "20240101-a", with_cwd("C:\\\\x\\\\myproj"), k_base_time);
    add_session(root("r2"), "20240102-b", with_cwd("/home/u/myproj"), k_base_time + 10);
    add_session(root("r2"), "20240103-c", with_cwd("/home/u/other"), k_base_time + 20);
    const auto location = scan_session_cwds("myproj", "myproj", roots_of({root("r1"), root("r2")}));
    ASSERT_TRUE(location);
    EXPECT_EQ(location->sessions_dir, root("r2"));
    EXPECT_EQ(location->session_name, "20240102-b");
}

// Both sessions match the target. For "bot1" the newer one is ruled out by its tmux session
// "team", so the older wins; asking for "team" turns the result round.
TEST_F(ScanSessionCwds, TmuxMatchComparesTheIdNotTheTarget) {
    add_session(root("r1"), "other-tmux", with_cwd("/w/proj", R"(,"tmux_session":"team")"), k_base_time + 10);
    add_session(root("r1"), "named", with_cwd("/w/proj", R"(,"tmux_session":"bot1")"), k_base_time);
    const auto location = scan_session_cwds("/w/proj", "bot1", roots_of({root("r1")}));
    ASSERT_TRUE(location);
    EXPECT_EQ(location->session_name, "named");
    const auto for_team = scan_session_cwds("/w/proj", "team", roots_of({root("r1")}));
    ASSERT_TRUE(for_team);
    EXPECT_EQ(for_team->session_name, "other-tmux");
}

// Each session lacks one thing: a cwd, a non-empty cwd, a folder name without a leading dot, or a
// meta.json. The cwd in conversation.json does not stand in for the last.
TEST_F(ScanSessionCwds, SessionsWithoutUsableCwdAreSkipped) {
    add_session(root("r1"), "no-cwd", R"({"tmux_session":"bot1"})", k_base_time);
    add_session(root("r1"), "empty-cwd", with_cwd(""), k_base_time);
    add_session(root("r1"), ".hidden", with_cwd("/w/bot1"), k_base_time);
    test_support::write_file(root("r1") + "/no-meta/conversation.json", with_cwd("/w/bot1"));
    EXPECT_EQ(scan_session_cwds("bot1", "bot1", roots_of({root("r1")})), std::nullopt);
}

// The missing root comes first to show that it does not end the scan. With equal times a later
// session does not replace the one already found.
TEST_F(ScanSessionCwds, UnlistableRootsArePassedOverAndTiesKeepTheFirst) {
    add_session(root("r1"), "first", with_cwd("/w/bot1"), k_base_time);
    add_session(root("r2"), "second", with_cwd("/w/bot1"), k_base_time);
    const auto location = scan_session_cwds("bot1", "bot1", roots_of({temp_ / "missing", root("r1"), root("r2")}));
    ASSERT_TRUE(location);
    EXPECT_EQ(location->sessions_dir, root("r1"));
    EXPECT_EQ(location->session_name, "first");
}

// The same scan runs before and after the project gets its own copy of s1. The first answer stays
// with the scanned root; the second moves to the project's sessions folder.
TEST_F(ScanSessionCwds, ResultRedirectedToTheSessionsOfItsCwd) {
    const std::string project = temp_ / "proj";
    add_session(root("r1"), "s1", with_cwd(project), k_base_time);
    EXPECT_EQ(scan_session_cwds("proj", "bot1", roots_of({root("r1")}))->sessions_dir, root("r1"));
    // Has the same folder name as the scanned session; an empty object is enough, so the redirect
    // does not need a cwd in this copy.
    test_support::write_file(project + "/.kaelix/sessions/s1/meta.json", "{}");
    EXPECT_EQ(scan_session_cwds("proj", "bot1", roots_of({root("r1")}))->sessions_dir,
              project + "/.kaelix/sessions");
}

// The scan has no places of its own to fall back on: without roots there is no result.
TEST_F(ScanSessionCwds, NothingWithAnEmptyTable) {
    EXPECT_EQ(scan_session_cwds("bot1", "bot1", SessionRoots()), std::nullopt);
}

}  // namespace
