// The bot cache: where its file is, what a read takes and deletes, how a write replaces it.
#include "bot_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

#include "locator_test_support.h"
#include "platform.h"
#include "search_trace.h"
#include "test_support.h"

namespace {

// The constructor only sets KX_BOT_CACHE_DIR to a path under the temporary folder; it does not
// make the folder. Tests rely on that to tell whether a read or a write created it, so a test that
// needs the folder beforehand makes it itself.
class BotCache : public StageTest {
protected:
    BotCache() { env_.set("KX_BOT_CACHE_DIR", cache_dir()); }
    std::string cache_dir() const { return temp_ / "cache"; }
    std::string cache_file(const std::string& id = "bot1") const {
        return test_support::native_join(cache_dir(), id + ".dir");
    }
    // Bypasses write_bot_cache so that a test can choose any content and any age. The time has to
    // be set after the content, because writing the file would move its modification time to now.
    void write_cache(const std::string& worktree, std::int64_t time, const std::string& id = "bot1") {
        test_support::write_file(cache_file(id), worktree);
        test_support::set_mtime(cache_file(id), time);
    }
    // Files of the cache directory other than the cache file itself.
    std::vector<std::string> other_files() const { return names_besides(cache_dir(), "bot1.dir"); }
};

// An empty `expected` means that bot_cache_path must give no path at all.
struct CacheDirCase {
    const char* label;
    std::map<std::string, std::string> env;  // values may hold <t>
    // The named folder under <t>, and the cache file's path below it.
    std::optional<std::pair<std::string, std::string>> expected;
};

void PrintTo(const CacheDirCase& c, std::ostream* os) {
    *os << c.label;
}

class BotCachePath : public StageTest, public testing::WithParamInterface<CacheDirCase> {};

TEST_P(BotCachePath, NamesTheCacheFileOfTheId) {
    test_support::make_dirs(temp_ / "local/kaelix");
    test_support::make_dirs(temp_ / "temp/kaelix");
    // The cases are built before any test has its temporary folder, so they write it as "<t>".
    // Dropping those three characters turns "<t>/mine" into the temporary path followed by
    // "/mine"; other values, such as the empty one, are set as they stand.
    for (const auto& [name, value] : GetParam().env) {
        env_.set(name, value.starts_with("<t>") ? temp_.path() + value.substr(3) : value);
    }
    const auto path = bot_cache_path(new_context(), "bot1");
    if (!GetParam().expected) {
        EXPECT_EQ(path, std::nullopt);
        return;
    }
    const auto& [folder, below] = *GetParam().expected;
    EXPECT_EQ(path, test_support::native_join(temp_.path() + folder, below));
}

// Cases that set two variables show the precedence: KX_BOT_CACHE_DIR wins over LOCALAPPDATA, which
// wins over TEMP. The explicit folder holds bot1.dir directly, while the other two get
// kaelix/bot-cache in between. The labels become part of the test names, so they must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    BotCachePath,
    testing::Values(CacheDirCase{"none_named", {}, std::nullopt},
                    CacheDirCase{"explicit_dir",
                                 {{"KX_BOT_CACHE_DIR", "<t>/mine"}, {"LOCALAPPDATA", "<t>/local"}},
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
    // With the folder in place, a refused write cannot be blamed on a missing folder, and is_empty
    // below has something to open.
    test_support::make_dirs(cache_dir());
    // A separator, a colon or a dot is enough to refuse an id: "pipeline-1.2" fails for its dot,
    // not for its dash. Path, write and read are each tried, since all three must refuse.
    for (const char* id : {"a.b", "a/b", "a:b", "a\\b", "..", "pipeline-1.2"}) {
        EXPECT_EQ(bot_cache_path(new_context(), id), std::nullopt) << id;
        write_bot_cache(new_context(), id, "/w");
        EXPECT_EQ(bot_cache_stage(new_context(), id).found, std::nullopt) << id;
    }
    EXPECT_TRUE(std::filesystem::is_empty(cache_dir()));
}

TEST_F(BotCache, CacheDirectoryCreatedOneLevelOnly) {
    env_.set("KX_BOT_CACHE_DIR", temp_ / "missing/cache");
    // The path is still named although its parent is absent; naming it does not depend on the
    // disk.
    EXPECT_EQ(bot_cache_path(new_context(), "bot1"), test_support::native_join(temp_ / "missing/cache", "bot1.dir"));
    EXPECT_FALSE(test_support::file_exists(temp_ / "missing"));
    // Making "missing/cache" would take two new folders. The write gives up without making the
    // first, so a mistyped setting does not grow a folder tree.
    write_bot_cache(new_context(), "bot1", "/w");
    EXPECT_FALSE(test_support::file_exists(temp_ / "missing"));
}

// Only a write makes the cache folder: a locate that merely looks leaves the disk as it was.
TEST_F(BotCache, ReadingCreatesNoFolderWritingDoes) {
    EXPECT_EQ(bot_cache_stage(new_context(), "bot1").found, std::nullopt);
    EXPECT_FALSE(test_support::file_exists(cache_dir()));
    write_bot_cache(new_context(), "bot1", "/w");
    EXPECT_EQ(test_support::read_file(cache_file()), "/w");
}

// An explained search only says what it would write or delete.
TEST_F(BotCache, DryRunChangesNothing) {
    SearchTrace trace("session-slots", "id", "bot1");
    // Handing the context a trace is what turns the calls below into a dry run.
    LocateContext explaining(&trace);
    write_bot_cache(explaining, "bot1", "/w");
    EXPECT_FALSE(test_support::file_exists(cache_dir()));

    // The file is 30 seconds old, past the 20 that are allowed, and names a worktree that was
    // never made. An ordinary read would delete it, so its survival shows that the trace held the
    // deletion back.
    write_cache(temp_ / "no-worktree", now_seconds() - 30);
    EXPECT_EQ(bot_cache_stage(explaining, "bot1").found, std::nullopt);
    EXPECT_TRUE(test_support::file_exists(cache_file()));
}

TEST_F(BotCache, WriteThenReadPicksInTheWorktree) {
    const std::string worktree = make_worktree(temp_ / "wt");
    write_bot_cache(new_context(), "bot1", worktree);
    EXPECT_EQ(test_support::read_file(cache_file()), worktree);
    // Nothing may remain beside bot1.dir, so the temporary file of the write has to be gone too.
    EXPECT_TRUE(other_files().empty());
    const auto location = bot_cache_stage(new_context(), "bot1").found;
    ASSERT_TRUE(location);
    EXPECT_EQ(location->sessions_dir, worktree + "/.kaelix/sessions");
    EXPECT_EQ(location->session_name, "s1");
}

TEST_F(BotCache, WriteReplacesTheOldFile) {
    // The first text is the longer one on purpose: writing over it without emptying the file would
    // leave "/w/new-and-longer".
    write_bot_cache(new_context(), "bot1", "/w/old-and-longer");
    write_bot_cache(new_context(), "bot1", "/w/new");
    EXPECT_EQ(test_support::read_file(cache_file()), "/w/new");
    EXPECT_TRUE(other_files().empty());
}

TEST_F(BotCache, FreshUpToTwentySecondsStaleFromTwentyOne) {
    const std::string worktree = make_worktree(temp_ / "wt");
    // Seen at a different second than the one the age was set for, a run proves nothing: retry.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Both ages are counted from this one reading of the clock. If the second changes before
        // the reads are over, the file meant to be 20 seconds old may already count as 21.
        const std::int64_t now = now_seconds();
        write_cache(worktree, now - 20);
        const auto fresh = bot_cache_stage(new_context(), "bot1").found;
        const bool fresh_kept = test_support::file_exists(cache_file());
        write_cache(worktree, now - 21);
        const auto stale = bot_cache_stage(new_context(), "bot1").found;
        const bool stale_kept = test_support::file_exists(cache_file());
        // The results are kept in variables and judged only after this check, because an EXPECT
        // inside a spoiled attempt would fail the test for good.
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

// If a read renewed the modification time, an entry that is read often would never go stale.
TEST_F(BotCache, ReadingDoesNotRefreshTheFile) {
    const std::string worktree = make_worktree(temp_ / "wt");
    write_cache(worktree, now_seconds() - 5);
    const auto before = std::filesystem::last_write_time(cache_file());
    ASSERT_TRUE(bot_cache_stage(new_context(), "bot1").found);
    EXPECT_EQ(std::filesystem::last_write_time(cache_file()), before);
}

TEST_F(BotCache, FailedPickDeletesTheFile) {
    // The worktree has a sessions folder with nothing in it, and the cache file is new. The
    // deletion can therefore come only from the failed pick, not from age.
    test_support::make_dirs(temp_ / "empty-wt/.kaelix/sessions");
    write_cache(temp_ / "empty-wt", now_seconds());
    EXPECT_EQ(bot_cache_stage(new_context(), "bot1").found, std::nullopt);
    EXPECT_FALSE(test_support::file_exists(cache_file()));
}

TEST_F(BotCache, PickUsesTheIdAsTmuxSession) {
    const std::string worktree = temp_ / "wt";
    // The worktree does hold a session, but it records the tmux session "team" while the id is
    // "bot1". That counts as a failed pick, so the cache file goes as well.
    test_support::write_file(worktree + "/.kaelix/sessions/other/meta.json", R"({"tmux_session":"team"})");
    write_cache(worktree, now_seconds());
    EXPECT_EQ(bot_cache_stage(new_context(), "bot1").found, std::nullopt);
    EXPECT_FALSE(test_support::file_exists(cache_file()));
}

TEST_F(BotCache, ContentReadUpToItsFirstLineEnd) {
    const std::string worktree = make_worktree(temp_ / "wt");
    // The cut must fall at the "\r". Cutting only at "\n" would leave a worktree path ending in
    // "\r", which names no folder.
    write_cache(worktree + "\r\n/ignored", now_seconds());
    const auto location = bot_cache_stage(new_context(), "bot1").found;
    ASSERT_TRUE(location);
    EXPECT_EQ(location->sessions_dir, worktree + "/.kaelix/sessions");
}

// An empty file names no worktree, so no pick is tried and the deletion that follows a failed pick
// does not happen.
TEST_F(BotCache, EmptyFileIsKeptButUnused) {
    write_cache("", now_seconds());
    EXPECT_EQ(bot_cache_stage(new_context(), "bot1").found, std::nullopt);
    EXPECT_TRUE(test_support::file_exists(cache_file()));
}

// A leftover file at this process's temporary name (in a folder only this user may write to) is
// never reused on POSIX, where the temporary file is created new; on Windows it is emptied and
// written, so a leftover does not block this process's writes.
TEST_F(BotCache, LeftoverFileAtTheTemporaryName) {
    test_support::make_dirs(cache_dir());
    // This must be the very name write_bot_cache uses, or the leftover is not in its way. For
    // process 42 it is bot1.dir.42.tmp in the cache folder.
    const std::string temp_name = cache_file() + "." + std::to_string(process_id()) + ".tmp";
    test_support::write_file(temp_name, "leftover, and longer than the worktree");
    write_bot_cache(new_context(), "bot1", "/w/mine");
    if (test_support::k_windows) {
        EXPECT_EQ(test_support::read_file(cache_file()), "/w/mine");
        EXPECT_TRUE(other_files().empty());
    } else {
        // On POSIX the write gives up: the leftover keeps its text and no cache file appears.
        EXPECT_EQ(test_support::read_file(temp_name), "leftover, and longer than the worktree");
        EXPECT_FALSE(test_support::file_exists(cache_file()));
    }
}

}  // namespace
