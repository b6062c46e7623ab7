/*
 * Runs the pointer-file, pipeline and bot-cache stages against real files in a temporary folder
 * and compares what they return with what was laid out. The fixtures build on one base that clears
 * the program's environment, so a stage sees just the variables a test sets afterwards. The stages
 * look at the environment on each call, which lets a test change a base between two lookups. Where
 * age or rank matters, a file or folder is filled first and given its modification time last,
 * since filling it would change that time again.
 */
#include "locator_stages.h"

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
using test_support::ScopedEnv;
using test_support::ScopedTempDir;

// A fixed point for modification times: ranking tests add offsets to it, so their outcome depends
// on the differences and not on when they run.
constexpr std::int64_t k_base_time = 1'700'000'000;

class StageTest : public testing::Test {
protected:
    // Both members are constructed before this body runs, so the temporary folder is made while
    // TEMP is still set; a scrub before that would leave Windows without a place for it.
    StageTest() { test_support::scrub_program_environment(env_); }

    ScopedEnv env_;
    ScopedTempDir temp_;
};

// ---- worktree pointer files ----

struct PointerCase {
    const char* label;
    std::map<std::string, std::string> env;    // values may hold <t>, the temporary folder
    std::map<std::string, std::string> files;  // paths under <t>, contents
    // Empty when no pointer file should lead anywhere.
    std::optional<std::string> expected;
};

// GoogleTest finds this by argument lookup and prints the label in failure messages instead of the
// raw bytes of the struct.
void PrintTo(const PointerCase& c, std::ostream* os) { *os << c.label; }

class FindPointerWorktree : public StageTest, public testing::WithParamInterface<PointerCase> {
protected:
    // Replaces each <t>, so with /tmp/x as the folder "<t>/a;<t>/b" becomes "/tmp/x/a;/tmp/x/b".
    // The search restarts at the front after each replacement, so the folder's own path must not
    // contain <t> or the loop would not end.
    std::string expand(std::string text) const {
        for (auto at = text.find("<t>"); at != std::string::npos; at = text.find("<t>")) {
            text.replace(at, 3, temp_.path());
        }
        return text;
    }
};

// The worktrees named in the pointer files are never created here, so the expected values also
// show that the stage returns the path without checking that it exists.
TEST_P(FindPointerWorktree, FollowsTheFirstPointerFileThatPointsSomewhere) {
    for (const auto& [name, value] : GetParam().env) {
        env_.set(name, expand(value));
    }
    for (const auto& [path, content] : GetParam().files) {
        test_support::write_file(temp_ / path, content);
    }
    EXPECT_EQ(find_pointer_worktree("bot1"), GetParam().expected);
}

// The second line of a pointer file is the worktree. In list_items_trimmed the list splits at the
// comma, and the space before the second item must go for b to be found. A file with one line, or
// with an empty second line, does not end the search: the next base is tried. The last two cases
// give every base a usable file, so they fix the order: worktree base, code bases, remote base.
// Labels become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindPointerWorktree,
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

TEST_F(StageTest, PointerSecondLineReadWithAtMost1023Bytes) {
    env_.set("TMUX_WORKTREE_BASE", temp_.path());
    test_support::write_file(temp_ / ".sessions/bot1", "h\n/" + std::string(1500, 'w') + "\n");
    // The second line is 1501 bytes long and is cut, not rejected: the slash and 1022 letters make
    // 1023.
    EXPECT_EQ(find_pointer_worktree("bot1"), "/" + std::string(1022, 'w'));
}

TEST_F(StageTest, PointerFilesUnderTheFixedCodeBaseFoldersOnWindowsOnly) {
    // On POSIX a drive-letter folder could only be one inside the current directory: never tried.
    ScopedCwd cwd(temp_.path());
    FixedFolders fixed(temp_);
    // The process id keeps test runs at the same time from using the same pointer file name.
    const std::string id = "bot-" + std::to_string(process_id());
    // Goes from the lowest rank to the highest and leaves earlier files in place, so each new
    // answer on Windows shows that this base is tried before the ones already filled: C:, then D:,
    // then F:.
    for (const char* base : {"F:\\codebases", "D:\\codebases", "C:\\codebases"}) {
        const std::string worktree = std::string("/w/") + base[0];
        test_support::write_file(fixed.path(std::string(base) + "/.worktrees/.sessions", id), "h\n" + worktree + "\n");
        EXPECT_EQ(find_pointer_worktree(id), test_support::k_windows ? std::optional(worktree) : std::nullopt) << base;
    }
    // The configured base wins although the fixed ones still hold files for the same id.
    env_.set("TMUX_WORKTREE_BASE", temp_ / "a");
    test_support::write_file(temp_ / ("a/.sessions/" + id), "h\n/w/a\n");
    EXPECT_EQ(find_pointer_worktree(id), "/w/a");
}

// ---- pipeline workspaces ----

class FindPipelineWorktree : public StageTest {
protected:
    std::string base() const { return temp_ / "ws"; }
    // The folder that the id "pipeline-42" stands for: the job name is what follows the prefix.
    std::string job_dir() const { return join_slash(base(), "42"); }
    // A child of the job directory, optionally holding .kaelix/sessions, modified at `time`.
    std::string add_child(const std::string& name, bool with_sessions, std::int64_t time) {
        const std::string child = join_slash(job_dir(), name);
        test_support::make_dirs(with_sessions ? child + "/.kaelix/sessions" : child);
        // Must come after the folders are made, because creating .kaelix inside the child updates
        // the child's own modification time.
        test_support::set_mtime(child, time);
        return child;
    }
    // Searches the temporary base alone, so workspaces that exist on the machine cannot change the
    // result.
    std::optional<std::string> found(std::string_view id) const { return find_pipeline_worktree_in(id, {base()}); }
};

// A sessions folder makes up for being 1000 seconds older.
TEST_F(FindPipelineWorktree, ChildWithSessionsOutranksLaterPlainChild) {
    add_child("a", false, k_base_time + 1000);
    const std::string b = add_child("b", true, k_base_time);
    EXPECT_EQ(found("pipeline-42"), b);
}

// The preference for a sessions folder is limited: a plain child that is 100,000,001 seconds newer
// still wins. Together with the test above, this bounds what the folder is worth in seconds.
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

// A tie goes to directory order, which need not be alphabetical, so the test reads the same
// listing to learn which child comes first.
TEST_F(FindPipelineWorktree, EqualScoresKeepTheFirstListed) {
    add_child("a", false, k_base_time);
    add_child("b", false, k_base_time);
    add_child("c", false, k_base_time);
    DirectoryListing listing(job_dir().c_str());
    const char* first = listing.next_name();
    // Skips ".", ".." and other dot names, which are no candidates; a null name means the listing
    // has ended.
    while (first != nullptr && first[0] == '.') {
        first = listing.next_name();
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(found("pipeline-42"), join_slash(job_dir(), first));
}

// The hidden child has a sessions folder and would win if it counted. With no candidate left, the
// job directory itself is the answer.
TEST_F(FindPipelineWorktree, FilesAndHiddenChildrenAreNoCandidates) {
    test_support::write_file(job_dir() + "/notes.txt", "x");
    test_support::make_dirs(job_dir() + "/.hidden/.kaelix/sessions");
    EXPECT_EQ(found("pipeline-42"), job_dir());
}

TEST_F(FindPipelineWorktree, EmptyJobDirectoryIsTheWorktree) {
    test_support::make_dirs(job_dir());
    EXPECT_EQ(found("pipeline-42"), job_dir());
}

// Each id would find something under a looser rule: an empty job name would lead to the base
// itself, "42" has a job folder with a good child, and "Pipeline-42" differs from the prefix only
// in case.
TEST_F(FindPipelineWorktree, NoJobNameOrOtherPrefixSkipsTheStage) {
    add_child("a", true, k_base_time);
    test_support::make_dirs(temp_ / "ws/pipeline-42");
    EXPECT_EQ(found("pipeline-"), std::nullopt);
    EXPECT_EQ(found("42"), std::nullopt);
    EXPECT_EQ(found("Pipeline-42"), std::nullopt);
}

// A base without the job folder is passed over. The first base that has it ends the search even
// when the folder is empty, so the child in the second base no longer matters.
TEST_F(FindPipelineWorktree, BasesTriedInOrder) {
    const std::string second = temp_ / "second";
    test_support::make_dirs(second + "/42/only");
    EXPECT_EQ(find_pipeline_worktree_in("pipeline-42", {temp_ / "missing", second}), join_slash(second, "42/only"));
    test_support::make_dirs(job_dir());
    EXPECT_EQ(find_pipeline_worktree_in("pipeline-42", {base(), second}), job_dir());
    EXPECT_EQ(find_pipeline_worktree_in("pipeline-43", {base(), second}), std::nullopt);
}

TEST_F(FindPipelineWorktree, WindowsWorkspaceBasesAfterThePosixOneOnWindowsOnly) {
    // /codebases/jobs/workspace is the machine's own; the D: base is tried before the C: one. On
    // POSIX the drive-letter bases could only be folders inside the current one: never tried.
    ScopedCwd cwd(temp_.path());
    FixedFolders fixed(temp_);
    const std::string job = "kxtest-" + std::to_string(process_id());
    for (const char* base : {"C:\\codebases\\jobs\\workspace", "D:\\codebases\\jobs\\workspace"}) {
        const std::string child = job + "/" + static_cast<char>(std::tolower(base[0]));
        test_support::make_dirs(fixed.path(base, child));
        // The answer is spelled with the base as written, while the folder is made wherever
        // fixed.path() puts it.
        const std::string expected = join_slash(base, child);
        EXPECT_EQ(find_pipeline_worktree("pipeline-" + job),
                  test_support::k_windows ? std::optional(expected) : std::nullopt);
    }
}

// ---- bot cache ----

class BotCache : public StageTest {
protected:
    // Runs after the base constructor's scrub, which would otherwise clear this variable. The
    // folder is only named here; a test that needs it beforehand makes it.
    BotCache() { env_.set("KX_BOT_CACHE_DIR", cache_dir()); }
    std::string cache_dir() const { return temp_ / "cache"; }
    std::string cache_file(const std::string& id = "bot1") const {
        return test_support::native_join(cache_dir(), id + ".dir");
    }
    // Plants a cache file without write_bot_cache(), so that a test can choose both its content
    // and its age.
    void write_cache(const std::string& worktree, std::int64_t time, const std::string& id = "bot1") {
        test_support::write_file(cache_file(id), worktree);
        test_support::set_mtime(cache_file(id), time);
    }
    // Files of the cache directory other than the cache file itself.
    std::vector<std::string> other_files() const { return names_besides(cache_dir(), "bot1.dir"); }
};

struct CacheDirCase {
    const char* label;
    std::map<std::string, std::string> env;  // values may hold <t>
    // The named folder under <t>, and the cache file's path below it.
    std::optional<std::pair<std::string, std::string>> expected;
};

void PrintTo(const CacheDirCase& c, std::ostream* os) { *os << c.label; }

class BotCachePath : public StageTest, public testing::WithParamInterface<CacheDirCase> {};

TEST_P(BotCachePath, NamesTheCacheFileOfTheId) {
    // The kaelix folders must exist for bot-cache to be created in them, as only the last level is
    // created.
    test_support::make_dirs(temp_ / "local/kaelix");
    test_support::make_dirs(temp_ / "temp/kaelix");
    for (const auto& [name, value] : GetParam().env) {
        // Only a leading <t> is replaced; other values, such as the empty string, are set as they
        // are.
        env_.set(name, value.starts_with("<t>") ? temp_.path() + value.substr(3) : value);
    }
    const auto path = bot_cache_path("bot1");
    if (!GetParam().expected) {
        EXPECT_EQ(path, std::nullopt);
        return;
    }
    const auto& [folder, below] = *GetParam().expected;
    EXPECT_EQ(path, test_support::native_join(temp_.path() + folder, below));
}

// The order is KX_BOT_CACHE_DIR, LOCALAPPDATA, TEMP. The first holds the cache files directly,
// while the other two get kaelix/bot-cache below them. An empty value falls through to the next,
// so in the last case two empty variables lead to TEMP.
INSTANTIATE_TEST_SUITE_P(
    Cases, BotCachePath,
    testing::Values(CacheDirCase{"none_named", {}, std::nullopt},
                    CacheDirCase{"explicit_dir", {{"KX_BOT_CACHE_DIR", "<t>/mine"}, {"LOCALAPPDATA", "<t>/local"}},
                                 {{"/mine", "bot1.dir"}}},
                    CacheDirCase{"local_app_data",
                                 {{"LOCALAPPDATA", "<t>/local"}, {"TEMP", "<t>/temp"}},
                                 {{"/local", "kaelix/bot-cache/bot1.dir"}}},
                    CacheDirCase{"temp", {{"TEMP", "<t>/temp"}}, {{"/temp", "kaelix/bot-cache/bot1.dir"}}},
                    CacheDirCase{"empty_values_count_as_unset",
                                 {{"KX_BOT_CACHE_DIR", ""}, {"LOCALAPPDATA", ""}, {"TEMP", "<t>/temp"}},
                                 {{"/temp", "kaelix/bot-cache/bot1.dir"}}}),
    [](const testing::TestParamInfo<CacheDirCase>& info) { return std::string(info.param.label); });

TEST_F(BotCache, OnlyPlainIdsHaveACacheFile) {
    // Made up front because is_empty() throws for a missing folder; the check at the end then
    // shows that no refused id left a file.
    test_support::make_dirs(cache_dir());
    for (const char* id : {"a.b", "a/b", "a:b", "a\\b", "..", "pipeline-1.2"}) {
        EXPECT_EQ(bot_cache_path(id), std::nullopt) << id;
        write_bot_cache(id, "/w");
        EXPECT_EQ(read_bot_cache(id), std::nullopt) << id;
    }
    EXPECT_TRUE(std::filesystem::is_empty(cache_dir()));
}

// A path is returned even though its folder could not be made, so having a path does not mean that
// a write will succeed. The write then quietly leaves nothing behind.
TEST_F(BotCache, CacheDirectoryCreatedOneLevelOnly) {
    env_.set("KX_BOT_CACHE_DIR", temp_ / "missing/cache");
    EXPECT_EQ(bot_cache_path("bot1"), test_support::native_join(temp_ / "missing/cache", "bot1.dir"));
    EXPECT_FALSE(test_support::file_exists(temp_ / "missing"));
    write_bot_cache("bot1", "/w");
    EXPECT_FALSE(test_support::file_exists(temp_ / "missing"));
}

TEST_F(BotCache, WriteThenReadPicksInTheWorktree) {
    const std::string worktree = make_worktree(temp_ / "wt");
    write_bot_cache("bot1", worktree);
    EXPECT_EQ(test_support::read_file(cache_file()), worktree);
    EXPECT_TRUE(other_files().empty());
    const auto location = read_bot_cache("bot1");
    ASSERT_TRUE(location);
    EXPECT_EQ(location->sessions_dir, worktree + "/.kaelix/sessions");
    EXPECT_EQ(location->session_name, "s1");
}

// The second path is shorter on purpose: overwriting in place without cutting the file would leave
// "/w/new-and-longer".
TEST_F(BotCache, WriteReplacesTheOldFile) {
    write_bot_cache("bot1", "/w/old-and-longer");
    write_bot_cache("bot1", "/w/new");
    EXPECT_EQ(test_support::read_file(cache_file()), "/w/new");
    EXPECT_TRUE(other_files().empty());
}

TEST_F(BotCache, FreshUpToTwentySecondsStaleFromTwentyOne) {
    const std::string worktree = make_worktree(temp_ / "wt");
    // Seen at a different second than the one the age was set for, a run proves nothing: retry.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Both ages are counted from this one reading. If the clock moved on before the first
        // read, the file meant to be 20 seconds old would already be 21 and stale.
        const std::int64_t now = now_seconds();
        write_cache(worktree, now - 20);
        const auto fresh = read_bot_cache("bot1");
        // Has to be noted before the next write_cache(), which creates the file again.
        const bool fresh_kept = test_support::file_exists(cache_file());
        write_cache(worktree, now - 21);
        const auto stale = read_bot_cache("bot1");
        const bool stale_kept = test_support::file_exists(cache_file());
        // Results are only collected up to here and checked below, so an attempt that crossed a
        // second is dropped without failing the test.
        if (now_seconds() != now) {
            continue;
        }
        EXPECT_TRUE(fresh);
        EXPECT_TRUE(fresh_kept);
        EXPECT_EQ(stale, std::nullopt);
        EXPECT_FALSE(stale_kept);
        return;
    }
    FAIL() << "the clock never stood still for one attempt";
}

TEST_F(BotCache, ReadingDoesNotRefreshTheFile) {
    const std::string worktree = make_worktree(temp_ / "wt");
    // Five seconds is still fresh, yet far enough from now for a touched file to show. If reads
    // renewed the time, an id looked up often would keep its old worktree without limit.
    write_cache(worktree, now_seconds() - 5);
    const auto before = std::filesystem::last_write_time(cache_file());
    ASSERT_TRUE(read_bot_cache("bot1"));
    EXPECT_EQ(std::filesystem::last_write_time(cache_file()), before);
}

// The file is fresh and the sessions folder exists, but it holds no session to pick, so the
// remembered worktree is dropped at once.
TEST_F(BotCache, FailedPickDeletesTheFile) {
    test_support::make_dirs(temp_ / "empty-wt/.kaelix/sessions");
    write_cache(temp_ / "empty-wt", now_seconds());
    EXPECT_EQ(read_bot_cache("bot1"), std::nullopt);
    EXPECT_FALSE(test_support::file_exists(cache_file()));
}

// The only session belongs to "team", not to "bot1", so it is not picked and the cache file goes.
TEST_F(BotCache, PickUsesTheIdAsTmuxSession) {
    const std::string worktree = temp_ / "wt";
    test_support::write_file(worktree + "/.kaelix/sessions/other/meta.json", R"({"tmux_session":"team"})");
    write_cache(worktree, now_seconds());
    EXPECT_EQ(read_bot_cache("bot1"), std::nullopt);
    EXPECT_FALSE(test_support::file_exists(cache_file()));
}

TEST_F(BotCache, ContentReadUpToItsFirstLineEnd) {
    const std::string worktree = make_worktree(temp_ / "wt");
    // The path must end before the carriage return, or the sessions folder would not be found.
    write_cache(worktree + "\r\n/ignored", now_seconds());
    const auto location = read_bot_cache("bot1");
    ASSERT_TRUE(location);
    EXPECT_EQ(location->sessions_dir, worktree + "/.kaelix/sessions");
}

// With no worktree named, no pick is tried and so none fails, which is why the fresh file stays.
TEST_F(BotCache, EmptyFileIsKeptButUnused) {
    write_cache("", now_seconds());
    EXPECT_EQ(read_bot_cache("bot1"), std::nullopt);
    EXPECT_TRUE(test_support::file_exists(cache_file()));
}

// A leftover file at this process's temporary name (in a folder only this user may write to) is
// never reused on POSIX, where the temporary file is created new; on Windows it is emptied and
// written, so a leftover does not block this process's writes.
TEST_F(BotCache, LeftoverFileAtTheTemporaryName) {
    test_support::make_dirs(cache_dir());
    // Has to match the name the writer builds, such as bot1.dir.1234.tmp for process 1234;
    // otherwise the leftover would not be in its way.
    const std::string temp_name = cache_file() + "." + std::to_string(process_id()) + ".tmp";
    test_support::write_file(temp_name, "leftover, and longer than the worktree");
    write_bot_cache("bot1", "/w/mine");
    if (test_support::k_windows) {
        EXPECT_EQ(test_support::read_file(cache_file()), "/w/mine");
        EXPECT_TRUE(other_files().empty());
    } else {
        // The write is given up here: the leftover keeps its content and no cache file appears.
        EXPECT_EQ(test_support::read_file(temp_name), "leftover, and longer than the worktree");
        EXPECT_FALSE(test_support::file_exists(cache_file()));
    }
}

}  // namespace
