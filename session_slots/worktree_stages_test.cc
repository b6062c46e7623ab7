// The fast stages that find a worktree: pointer files and pipeline workspaces.
#include "worktree_stages.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

#include "locator_test_support.h"
#include "platform.h"
#include "test_support.h"

namespace {

using test_support::FixedFolders;

// Children's modification times are offsets from this, so only differences such as 5 or 1000
// seconds decide a test.
constexpr std::int64_t k_base_time = 1'700'000'000;

// ---- worktree pointer files ----

struct PointerCase {
    // Becomes the test's name through the generator at the end of the suite, so it must be unique
    // and hold letters, digits and underscores only.
    const char* label;
    std::map<std::string, std::string> env;    // values may hold <t>, the temporary folder
    std::map<std::string, std::string> files;  // paths under <t>, contents
    std::optional<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const PointerCase& c, std::ostream* os) {
    *os << c.label;
}

class FindPointerWorktree : public StageTest, public testing::WithParamInterface<PointerCase> {
protected:
    // Each pass replaces the first mark and searches again from the start, so the loop relies on
    // the temporary path not holding "<t>" itself. With /tmp/x, "<t>/a;<t>/b" becomes
    // "/tmp/x/a;/tmp/x/b" in two passes.
    std::string expand(std::string text) const {
        for (auto at = text.find("<t>"); at != std::string::npos; at = text.find("<t>")) {
            text.replace(at, 3, temp_.path());
        }
        return text;
    }
};

TEST_P(FindPointerWorktree, FollowsTheFirstPointerFileThatPointsSomewhere) {
    for (const auto& [name, value] : GetParam().env) {
        env_.set(name, expand(value));
    }
    // Contents are written as they stand, without expand(). The folders they name, such as
    // /w/from-b, are not created here, so the stage must return the line without asking for the
    // folder to exist.
    for (const auto& [path, content] : GetParam().files) {
        test_support::write_file(temp_ / path, content);
    }
    EXPECT_EQ(find_pointer_worktree(new_context(), "bot1"), GetParam().expected);
}

// Where folder a has a pointer file without a usable second line, the search must go on to b.
// "list_items_trimmed" sheds a trailing backslash, a leading space and a trailing slash. The last
// two cases set two variables, both with usable files, and so fix the order: TMUX_WORKTREE_BASE,
// KAELIX_CODEBASES_DIR, TMUX_REMOTE_BASE. The first is searched as <folder>/.sessions; the other
// two go through .worktrees/.sessions.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    FindPointerWorktree,
    testing::Values(
        PointerCase{"nothing_configured", {}, {}, std::nullopt},
        PointerCase{"second_folder_of_the_list",
                    {{"TMUX_WORKTREE_BASE", "<t>/a;<t>/b"}},
                    {{"b/.sessions/bot1", "header\n/w/from-b\n"}},
                    "/w/from-b"},
        PointerCase{"list_items_trimmed",
                    {{"TMUX_WORKTREE_BASE", "<t>/a\\, <t>/b/"}},
                    {{"b/.sessions/bot1", "header\n/w/from-b\n"}},
                    "/w/from-b"},
        PointerCase{"one_line_file_points_nowhere",
                    {{"TMUX_WORKTREE_BASE", "<t>/a,<t>/b"}},
                    {{"a/.sessions/bot1", "/w/line-one-only\n"}, {"b/.sessions/bot1", "h\n/w/from-b"}},
                    "/w/from-b"},
        PointerCase{"empty_second_line_points_nowhere",
                    {{"TMUX_WORKTREE_BASE", "<t>/a,<t>/b"}},
                    {{"a/.sessions/bot1", "h\n\n/w/third\n"}, {"b/.sessions/bot1", "h\n/w/from-b"}},
                    "/w/from-b"},
        PointerCase{"crlf_line_ends",
                    {{"TMUX_WORKTREE_BASE", "<t>/a"}},
                    {{"a/.sessions/bot1", "h\r\nC:\\w\\proj\r\n"}},
                    "C:\\w\\proj"},
        PointerCase{"pointer_to_another_id_ignored",
                    {{"TMUX_WORKTREE_BASE", "<t>/a"}},
                    {{"a/.sessions/bot10", "h\n/w/bot10\n"}},
                    std::nullopt},
        PointerCase{"code_bases_use_worktrees_folder",
                    {{"KAELIX_CODEBASES_DIR", "<t>/cb"}},
                    {{"cb/.sessions/bot1", "h\n/w/wrong-form\n"}, {"cb/.worktrees/.sessions/bot1", "h\n/w/cb\n"}},
                    "/w/cb"},
        PointerCase{"code_bases_ignore_plain_sessions_folder",
                    {{"KAELIX_CODEBASES_DIR", "<t>/cb"}},
                    {{"cb/.sessions/bot1", "h\n/w/wrong-form\n"}},
                    std::nullopt},
        PointerCase{"remote_base_uses_worktrees_folder",
                    {{"TMUX_REMOTE_BASE", "<t>/rb"}},
                    {{"rb/.worktrees/.sessions/bot1", "h\n/w/rb\n"}},
                    "/w/rb"},
        PointerCase{"worktree_base_before_code_bases",
                    {{"KAELIX_CODEBASES_DIR", "<t>/cb"}, {"TMUX_WORKTREE_BASE", "<t>/a"}},
                    {{"cb/.worktrees/.sessions/bot1", "h\n/w/cb\n"}, {"a/.sessions/bot1", "h\n/w/a\n"}},
                    "/w/a"},
        PointerCase{"code_bases_before_remote_base",
                    {{"KAELIX_CODEBASES_DIR", "<t>/cb"}, {"TMUX_REMOTE_BASE", "<t>/rb"}},
                    {{"rb/.worktrees/.sessions/bot1", "h\n/w/rb\n"}, {"cb/.worktrees/.sessions/bot1", "h\n/w/cb\n"}},
                    "/w/cb"}),
    [](const testing::TestParamInfo<PointerCase>& info) { return std::string(info.param.label); });

// The second line is 1501 bytes long, a slash and 1500 letters; the result keeps the slash and
// 1022 letters, 1023 bytes in all. A longer line is cut, not refused.
TEST_F(StageTest, PointerSecondLineReadWithAtMost1023Bytes) {
    env_.set("TMUX_WORKTREE_BASE", temp_.path());
    test_support::write_file(temp_ / ".sessions/bot1", "h\n/" + std::string(1500, 'w') + "\n");
    EXPECT_EQ(find_pointer_worktree(new_context(), "bot1"), "/" + std::string(1022, 'w'));
}

TEST_F(StageTest, PointerFilesUnderTheFixedCodeBaseFoldersOnWindowsOnly) {
    // On POSIX a drive-letter folder could only be one inside the current directory: never tried.
    ScopedCwd cwd(temp_.path());
    FixedFolders fixed(temp_);
    const std::string id = "bot-" + std::to_string(process_id());
    // Files from earlier passes stay, so each pass adds a folder that must beat those before it:
    // on Windows D: wins over F:, then C: wins over both.
    for (const char* base : {"F:\\codebases", "D:\\codebases", "C:\\codebases"}) {
        const std::string worktree = std::string("/w/") + base[0];
        test_support::write_file(fixed.path(std::string(base) + "/.worktrees/.sessions", id), "h\n" + worktree + "\n");
        EXPECT_EQ(find_pointer_worktree(new_context(), id),
                  test_support::k_windows ? std::optional(worktree) : std::nullopt)
            << base;
    }
    // All three fixed pointers still exist here, so the answer /w/a shows that the variable is
    // searched before them.
    env_.set("TMUX_WORKTREE_BASE", temp_ / "a");
    test_support::write_file(temp_ / ("a/.sessions/" + id), "h\n/w/a\n");
    EXPECT_EQ(find_pointer_worktree(new_context(), id), "/w/a");
}

// ---- pipeline workspaces ----

class FindPipelineWorktree : public StageTest {
protected:
    std::string base() const { return temp_ / "ws"; }
    // The folder is named by what follows "pipeline-" in the id, hence "pipeline-42" in the tests.
    std::string job_dir() const { return join_slash(base(), "42"); }
    // A child of the job directory, optionally holding .kaelix/sessions, modified at `time`.
    std::string add_child(const std::string& name, bool with_sessions, std::int64_t time) {
        const std::string child = join_slash(job_dir(), name);
        test_support::make_dirs(with_sessions ? child + "/.kaelix/sessions" : child);
        // Set last, because making .kaelix inside the child would change the child's modification
        // time again.
        test_support::set_mtime(child, time);
        return child;
    }
    std::optional<std::string> found(std::string_view id) {
        return find_pipeline_worktree_in(new_context(), id, {base()});
    }
};

// b wins although a is 1000 seconds newer, so the sessions folder weighs more than that lead.
TEST_F(FindPipelineWorktree, ChildWithSessionsOutranksLaterPlainChild) {
    add_child("a", false, k_base_time + 1000);
    const std::string b = add_child("b", true, k_base_time);
    EXPECT_EQ(found("pipeline-42"), b);
}

// The sessions folder is an advantage of limited size, not an absolute rank: a lead of 100'000'001
// seconds, a little over three years, outweighs it.
TEST_F(FindPipelineWorktree, PlainChildModifiedMuchLaterWins) {
    const std::string a = add_child("a", false, k_base_time + 100'000'001);
    add_child("b", true, k_base_time);
    EXPECT_EQ(found("pipeline-42"), a);
}

TEST_F(FindPipelineWorktree, LatestChildOfEqualKind) {
    add_child("a", true, k_base_time);
    const std::string b = add_child("b", true, k_base_time + 5);
    EXPECT_EQ(found("pipeline-42"), b);
}

// The order of a directory listing is up to the file system, so the test reads it instead of
// assuming that "a" comes first.
TEST_F(FindPipelineWorktree, EqualScoresKeepTheFirstListed) {
    add_child("a", false, k_base_time);
    add_child("b", false, k_base_time);
    add_child("c", false, k_base_time);
    DirectoryListing listing(job_dir().c_str());
    const char* first = listing.next_name();
    while (first != nullptr && first[0] == '.') {
        first = listing.next_name();
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(found("pipeline-42"), join_slash(job_dir(), first));
}

// The hidden child holds sessions and would win if it counted; with no candidate left, the job
// directory itself is the answer.
TEST_F(FindPipelineWorktree, FilesAndHiddenChildrenAreNoCandidates) {
    test_support::write_file(job_dir() + "/notes.txt", "x");
    test_support::make_dirs(job_dir() + "/.hidden/.kaelix/sessions");
    EXPECT_EQ(found("pipeline-42"), job_dir());
}

TEST_F(FindPipelineWorktree, EmptyJobDirectoryIsTheWorktree) {
    test_support::make_dirs(job_dir());
    EXPECT_EQ(found("pipeline-42"), job_dir());
}

// Both ws/42/a and ws/pipeline-42 exist, so each nullopt comes from the id alone: an empty job
// name, no prefix, and a prefix in another letter case.
TEST_F(FindPipelineWorktree, NoJobNameOrOtherPrefixSkipsTheStage) {
    add_child("a", true, k_base_time);
    test_support::make_dirs(temp_ / "ws/pipeline-42");
    EXPECT_EQ(found("pipeline-"), std::nullopt);
    EXPECT_EQ(found("42"), std::nullopt);
    EXPECT_EQ(found("Pipeline-42"), std::nullopt);
}

TEST_F(FindPipelineWorktree, BasesTriedInOrder) {
    const std::string second = temp_ / "second";
    test_support::make_dirs(second + "/42/only");
    EXPECT_EQ(find_pipeline_worktree_in(new_context(), "pipeline-42", {temp_ / "missing", second}),
              join_slash(second, "42/only"));
    // The empty job directory in the first base now beats the second base, although that one holds
    // a child: the first base with the job's folder decides.
    test_support::make_dirs(job_dir());
    EXPECT_EQ(find_pipeline_worktree_in(new_context(), "pipeline-42", {base(), second}), job_dir());
    EXPECT_EQ(find_pipeline_worktree_in(new_context(), "pipeline-43", {base(), second}), std::nullopt);
}

TEST_F(FindPipelineWorktree, WindowsWorkspaceBasesAfterThePosixOneOnWindowsOnly) {
    // /codebases/jobs/workspace is the machine's own; the D: base is tried before the C: one. On
    // POSIX the drive-letter bases could only be folders inside the current one: never tried.
    ScopedCwd cwd(temp_.path());
    FixedFolders fixed(temp_);
    const std::string job = "kxtest-" + std::to_string(process_id());
    // The C: folder stays when the D: one is added, so on Windows the second pass shows D: winning
    // while both exist.
    for (const char* base : {"C:\\codebases\\jobs\\workspace", "D:\\codebases\\jobs\\workspace"}) {
        const std::string child = job + "/" + static_cast<char>(std::tolower(base[0]));
        test_support::make_dirs(fixed.path(base, child));
        const std::string expected = join_slash(base, child);
        EXPECT_EQ(find_pipeline_worktree(new_context(), "pipeline-" + job),
                  test_support::k_windows ? std::optional(expected) : std::nullopt);
    }
}

}  // namespace
