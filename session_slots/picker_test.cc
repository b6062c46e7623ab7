/*
 * Checks which session of a worktree an id stands for, first on meta.json text alone, then by
 * running the whole pick on real folders. The pick tests write session directories with fixed
 * modification times under a temporary worktree and compare the name that comes back. A session
 * that a rule must reject is usually made the freshest one, so that its score would win if the
 * rule failed.
 */
#include "picker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cgi_io.h"
#include "locate_context.h"
#include "platform.h"
#include "test_support.h"

namespace {

using test_support::ScopedTempDir;

constexpr std::int64_t k_day = 86400;
// Scores are modification times in seconds. Building them all on one fixed time keeps the results
// independent of the clock.
constexpr std::int64_t k_base_time = 1'700'000'000;

struct TmuxMatchCase {
    const char* label;
    // Without a value the session has no meta fields at all, which is a different input from text
    // that lacks the field.
    std::optional<std::string> meta_text;
    std::string id;
    TmuxMatch expected;
};

// GoogleTest finds this overload by the argument's type and shows the label when a case fails, not
// the bytes of the struct.
void PrintTo(const TmuxMatchCase& c, std::ostream* os) { *os << c.label; }

class TmuxSessionMatch : public testing::TestWithParam<TmuxMatchCase> {};

TEST_P(TmuxSessionMatch, ComparesTheRecordedTmuxSessionWithTheId) {
    const std::optional<std::string>& text = GetParam().meta_text;
    // Missing text goes in as nullopt without being parsed, so that case reaches the test for
    // absent fields and not the one for an empty name.
    EXPECT_EQ(tmux_session_match(text ? std::optional<MetaFields>(meta_fields_of(*text)) : std::nullopt, GetParam().id),
              GetParam().expected);
}

// Names are compared whole and by letter case, so for the id bot1 both bot10 and Bot1 belong to
// another session. A number in the field counts as no name, which leaves the session a candidate,
// though a weaker one than a match.
INSTANTIATE_TEST_SUITE_P(
    Cases, TmuxSessionMatch,
    testing::Values(
        TmuxMatchCase{"no_text", std::nullopt, "bot1", TmuxMatch::unnamed},
        TmuxMatchCase{"empty_id", R"({"tmux_session":"bot1"})", "", TmuxMatch::unnamed},
        TmuxMatchCase{"field_absent", R"({"cwd":"/w"})", "bot1", TmuxMatch::unnamed},
        TmuxMatchCase{"field_empty", R"({"tmux_session":""})", "bot1", TmuxMatch::unnamed},
        TmuxMatchCase{"field_not_a_string", R"({"tmux_session":7})", "bot1", TmuxMatch::unnamed},
        TmuxMatchCase{"same_name", R"({"tmux_session":"bot1"})", "bot1", TmuxMatch::this_id},
        TmuxMatchCase{"spaces_after_colon", R"({"tmux_session":   "bot1"})", "bot1", TmuxMatch::this_id},
        TmuxMatchCase{"other_letter_case", R"({"tmux_session":"Bot1"})", "bot1", TmuxMatch::other_id},
        TmuxMatchCase{"longer_name", R"({"tmux_session":"bot10"})", "bot1", TmuxMatch::other_id},
        TmuxMatchCase{"other_name", R"({"tmux_session":"team"})", "bot1", TmuxMatch::other_id}),
    [](const testing::TestParamInfo<TmuxMatchCase>& info) { return std::string(info.param.label); });

// A worktree in a temporary folder whose .kaelix/sessions the tests fill.
class PickSession : public testing::Test {
protected:
    std::string worktree() const { return temp_ / "wt"; }
    std::string sessions_dir() const { return worktree() + "/.kaelix/sessions"; }

    // A session directory with a meta.json of `meta` modified at `meta_time`.
    void add_session(const std::string& name, const std::string& meta, std::int64_t meta_time) {
        const std::string path = sessions_dir() + "/" + name + "/meta.json";
        test_support::write_file(path, meta);
        // Set after the write, because writing gives the file the current time and that would
        // become the session's score.
        test_support::set_mtime(path, meta_time);
    }
    // Leaves meta.json alone, so on a new name it makes a session directory without one.
    void touch(const std::string& name, const std::string& file, std::int64_t time) {
        const std::string path = sessions_dir() + "/" + name + "/" + file;
        test_support::write_file(path, "x");
        test_support::set_mtime(path, time);
    }
    std::optional<std::string> picked(std::string_view id) const {
        // A new context for each call, so a test can add sessions between two calls and have the
        // second one start its search afresh.
        LocateContext context;
        const auto location = pick_session(context, worktree(), id);
        if (!location) {
            return std::nullopt;
        }
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and
        // so do not compile in a function that returns one.
        EXPECT_EQ(location->sessions_dir, sessions_dir());
        return location->session_name;
    }
    // Names of the sessions directory in the platform's listing order.
    std::vector<std::string> listing_order() const {
        std::vector<std::string> names;
        // The order depends on the file system, so the test of ties reads it here and does not
        // assume that names come sorted. Dot names are left out, as the pick leaves them out.
        DirectoryListing listing(sessions_dir().c_str());
        while (const char* name = listing.next_name()) {
            if (name[0] != '.') {
                names.emplace_back(name);
            }
        }
        return names;
    }
    // The cwd is pasted into the JSON as it stands, so a backslash in a case has to be written in
    // its escaped form already.
    static std::string meta_with_cwd(const std::string& cwd) { return R"({"cwd":")" + cwd + R"("})"; }

    ScopedTempDir temp_;
};

// The worktree itself exists, so it is the listing of .kaelix/sessions that fails to open and ends
// the pick.
TEST_F(PickSession, NothingWithoutASessionsDirectory) {
    test_support::make_dirs(worktree());
    EXPECT_EQ(picked("bot1"), std::nullopt);
}

TEST_F(PickSession, NothingWhenNoChildHasAMetaJson) {
    test_support::write_file(sessions_dir() + "/s1/conversation.json", "{}");
    EXPECT_EQ(picked("bot1"), std::nullopt);
}

TEST_F(PickSession, TmuxMatchWinsOverFresherUnnamedSession) {
    add_session("unnamed", "{}", k_base_time);
    // The unnamed session scores 86340 seconds more than the named one and still loses, because
    // the two kinds are ranked apart and scores are compared only within a kind.
    touch("unnamed", "session.log", k_base_time + k_day - 60);
    add_session("named", R"({"tmux_session":"bot1"})", k_base_time);
    EXPECT_EQ(picked("bot1"), "named");
}

TEST_F(PickSession, SessionOfAnotherTmuxSessionIsNeverChosen) {
    add_session("other", R"({"tmux_session":"team"})", k_base_time);
    EXPECT_EQ(picked("bot1"), std::nullopt);
    // A day older than the other session, so it could not win on score. It is picked because the
    // session naming team was dropped before any score was taken.
    add_session("unnamed", "{}", k_base_time - k_day);
    EXPECT_EQ(picked("bot1"), "unnamed");
}

TEST_F(PickSession, LatestActivityWinsAmongEqualMatches) {
    add_session("older", "{}", k_base_time);
    add_session("newer", "{}", k_base_time + 10);
    EXPECT_EQ(picked("bot1"), "newer");
}

TEST_F(PickSession, ChildWithoutMetaJsonIsNoCandidateHoweverFresh) {
    add_session("with_meta", "{}", k_base_time);
    // Makes the directory with a listed activity file but no meta.json, a day fresher than its
    // rival.
    touch("no_meta", "conversation.json", k_base_time + k_day);
    EXPECT_EQ(picked("bot1"), "with_meta");
}

TEST_F(PickSession, HiddenChildIsNoCandidate) {
    // Names the id and is a day fresher, so it would win on both counts if the leading dot did not
    // exclude it.
    add_session(".hidden", R"({"tmux_session":"bot1"})", k_base_time + k_day);
    add_session("visible", "{}", k_base_time);
    EXPECT_EQ(picked("bot1"), "visible");
}

// Each activity file alone lifts a session with an old meta.json over a newer one.
class PickSessionActivity : public PickSession, public testing::WithParamInterface<const char*> {};

// The old session scores base + 100 through the one touched file, against base + 50 for its rival.
// Were that file missing from the activity list, it would stay at base and lose.
TEST_P(PickSessionActivity, ActivityFileCountsTowardsTheScore) {
    add_session("old_meta", "{}", k_base_time);
    touch("old_meta", GetParam(), k_base_time + 100);
    add_session("newer_meta", "{}", k_base_time + 50);
    EXPECT_EQ(picked("bot1"), "old_meta");
}

INSTANTIATE_TEST_SUITE_P(Files, PickSessionActivity,
                         testing::Values("session.log", "infobox.json", "stats.json", "conversation.json",
                                         "events.jsonl"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             // GoogleTest allows only letters, digits and underscores in the name
                             // of a case, so session.log becomes session_log.
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

TEST_F(PickSession, OtherFilesDoNotCount) {
    add_session("old_meta", "{}", k_base_time);
    // This file is not on the activity list, so the score stays at base and the rival's base + 50
    // wins.
    touch("old_meta", "slots.json", k_base_time + 100);
    add_session("newer_meta", "{}", k_base_time + 50);
    EXPECT_EQ(picked("bot1"), "newer_meta");
}

TEST_F(PickSession, EqualScoresKeepTheFirstListed) {
    add_session("a", "{}", k_base_time);
    add_session("b", "{}", k_base_time);
    add_session("c", "{}", k_base_time);
    // A later session must score strictly higher to replace the best one, so of three equal scores
    // the first one listed stays.
    EXPECT_EQ(picked("bot1"), listing_order().front());
}

struct CwdCase {
    const char* label;
    // Recorded cwd; "<wt>" stands for the worktree, "<WT>" for it in capitals (made where that is
    // another folder), "<other>" for an existing folder.
    std::string cwd;
    // Whether the session stays a candidate with this cwd.
    bool candidate;
};

void PrintTo(const CwdCase& c, std::ostream* os) { *os << c.label; }

class PickSessionCwd : public PickSession, public testing::WithParamInterface<CwdCase> {};

// The recorded session is 10 seconds fresher than the fallback, so it wins whenever its cwd lets
// it stand. The fallback records no cwd and is a candidate in each case, so the name picked tells
// whether the other was skipped.
TEST_P(PickSessionCwd, SessionOfAnotherExistingWorktreeIsSkipped) {
    const std::string other = temp_ / "other";
    test_support::make_dirs(other);
    std::string cwd = GetParam().cwd;
    if (const auto at = cwd.find("<wt>"); at != std::string::npos) {
        cwd.replace(at, 4, worktree());
    }
    if (const auto at = cwd.find("<other>"); at != std::string::npos) {
        cwd.replace(at, 7, other);
    }
    if (const auto at = cwd.find("<WT>"); at != std::string::npos) {
        cwd.replace(at, 4, temp_ / "WT");
        // Where letter case counts, this makes a second folder, and an existing folder that is not
        // the worktree rules the session out. Where it does not, the name is the worktree itself.
        test_support::make_dirs(temp_ / "WT");
    }
    add_session("recorded", meta_with_cwd(cwd), k_base_time + 10);
    add_session("fallback", "{}", k_base_time);
    EXPECT_EQ(picked("bot1"), GetParam().candidate ? "recorded" : "fallback");
}

// The strings pass through two escapings. The C++ text <other>\\/ puts \/ into the JSON, which
// reads as a plain slash; left undecoded, the path would name no existing folder and the session
// would wrongly stay. The missing folder and the drive-letter path stay candidates because a cwd
// that does not exist rules nothing out.
INSTANTIATE_TEST_SUITE_P(
    Cases, PickSessionCwd,
    testing::Values(CwdCase{"worktree_itself", "<wt>", true},
                    // Exists as written, so only the path comparison keeps it.
                    CwdCase{"worktree_trailing_slash", "<wt>/", true},
                    CwdCase{"worktree_escaped_trailing_backslash", "<wt>\\\\", true},
                    CwdCase{"missing_folder", "<wt>-gone", true},
                    CwdCase{"windows_folder_of_another_machine", "C:\\\\work\\\\proj", true},
                    CwdCase{"other_existing_folder", "<other>", false},
                    // An existing folder on POSIX, the worktree itself where names ignore case.
                    CwdCase{"worktree_in_other_letter_case", "<WT>", k_case_blind_file_names},
                    CwdCase{"other_existing_folder_escaped_slashes", "<other>\\/", false}),
    [](const testing::TestParamInfo<CwdCase>& info) { return std::string(info.param.label); });

// The cwd is checked before the tmux name, so a session of another checkout is dropped even though
// it matches the id and is fresher.
TEST_F(PickSession, OtherWorktreeSessionIsSkippedEvenWhenItNamesTheId) {
    test_support::make_dirs(temp_ / "other");
    add_session("elsewhere",
                R"({"tmux_session":"bot1","cwd":")" + (temp_ / "other") + R"("})", k_base_time + 10);
    add_session("unnamed", "{}", k_base_time);
    EXPECT_EQ(picked("bot1"), "unnamed");
}

TEST_F(PickSession, MetaJsonThatCannotBeReadMakesNoCandidate) {
    // Each names another tmux session in a form that is not read, and is the freshest session.
    const std::string other_tmux = R"({"tmux_session":"team"})";
    // A directory in the place of the file: it has a status, so the session passes the test for a
    // missing meta.json and fails only when it is read.
    test_support::make_dirs(sessions_dir() + "/folder/meta.json");
    test_support::set_mtime(sessions_dir() + "/folder/meta.json", k_base_time + 10);
    // Padded with spaces, which JSON allows after a value, to one byte over the limit, so only its
    // size keeps it from being read. If it counted as unnamed, its base + 10 would beat the older
    // session.
    add_session("oversized", other_tmux + std::string(k_max_meta_size + 1 - other_tmux.size(), ' '), k_base_time + 10);
    add_session("older", "{}", k_base_time);
    EXPECT_EQ(picked("bot1"), "older");
    // Exactly at the limit the file is still read: its name is found when the id is team.
    add_session("largest_read", other_tmux + std::string(k_max_meta_size - other_tmux.size(), ' '), k_base_time + 20);
    EXPECT_EQ(picked("team"), "largest_read");
}

}  // namespace
