// The order of the locator's stages and how each one falls through to the next.
#include <gtest/gtest.h>

#include <filesystem>

#include "locate_context.h"
#include "locator.h"
#include "locator_test_support.h"
#include "platform.h"
#include "search_trace.h"
#include "session_paths.h"
#include "test_support.h"

namespace {

using test_support::ScopedEnv;
using test_support::ScopedTempDir;

constexpr std::int64_t k_base_time = 1'700'000'000;

// Every stage has a place to look: a pointer-file base, a bot cache, one session root and
// the registry stand-in. Each test fills only the places that it needs.
class LocateOrder : public testing::Test {
protected:
    LocateOrder() {
        // Made before the scrub: its temporary folder needs TEMP on Windows.
        const std::string registry_tool = FakeRegistryTool::instance().path();
        test_support::scrub_program_environment(env_);
        env_.set("KAELIX_TMUX_BIN", registry_tool);
        env_.set("TMUX_WORKTREE_BASE", temp_ / "pointers");
        env_.set("KX_BOT_CACHE_DIR", temp_ / "cache");
        env_.set("KAELIX_SESSIONS_DIRS", root());
        test_support::make_dirs(root());
    }

    std::string root() const { return temp_ / "root/.kaelix/sessions"; }
    std::string cache_file(const std::string& id) const { return temp_ / ("cache/" + id + ".dir"); }
    void point(const std::string& id, const std::string& worktree) const {
        test_support::write_file(temp_ / ("pointers/.sessions/" + id), "header\n" + worktree + "\n");
    }
    void cache(const std::string& id, const std::string& worktree) const {
        test_support::write_file(cache_file(id), worktree);
        test_support::set_mtime(cache_file(id), now_seconds());
    }
    // A session in the root, with a meta.json `meta` modified at `time`.
    void root_session(const std::string& name, const std::string& meta = "{}", std::int64_t time = k_base_time) const {
        test_support::write_file(root() + "/" + name + "/meta.json", meta);
        test_support::set_mtime(root() + "/" + name + "/meta.json", time);
    }
    static std::string registry_entry(const std::string& name, const std::string& worktree) {
        return R"({"sessions":[{"name":")" + name + R"(","worktree":")" + worktree + R"("}]})";
    }
    static int registry_runs() { return FakeRegistryTool::instance().runs(); }
    static std::string sessions_of(const std::string& worktree) { return worktree + "/.kaelix/sessions"; }
    // A locate by a new context, which reads the environment as it is now.
    static std::optional<SessionLocation> locate(std::string_view id) {
        LocateContext context;
        return locate_session(context, id);
    }

    ScopedEnv env_;
    ScopedTempDir temp_;
    ScopedRegistryOutput registry_;
};

void expect_location(const std::optional<SessionLocation>& location,
                     const std::string& sessions_dir,
                     const std::string& name) {
    ASSERT_TRUE(location);
    EXPECT_EQ(location->sessions_dir, sessions_dir);
    EXPECT_EQ(location->session_name, name);
}

TEST_F(LocateOrder, EmptyIdFindsNothing) {
    root_session("s1");
    EXPECT_EQ(locate(""), std::nullopt);
}

TEST_F(LocateOrder, FastStageBeforeCacheTableAndRegistry) {
    const std::string pointed = make_worktree(temp_ / "pointed", "s-pointed");
    point("bot1", pointed);
    cache("bot1", make_worktree(temp_ / "cached", "s-cached"));
    root_session("bot1");
    registry_.set(registry_entry("bot1", make_worktree(temp_ / "registered", "s-registered")));
    const int runs = registry_runs();
    expect_location(locate("bot1"), sessions_of(pointed), "s-pointed");
    EXPECT_EQ(registry_runs(), runs);
}

TEST_F(LocateOrder, FailedFastPickSkipsTheOtherFastStages) {
    if (!test_support::k_windows) {
        GTEST_SKIP() << "the one pipeline base on POSIX is the machine's own /codebases/jobs/workspace";
    }
    ScopedCwd cwd(temp_.path());
    test_support::FixedFolders fixed(temp_);
    const std::string job = "kxtest-" + std::to_string(process_id());
    const std::string id = "pipeline-" + job;
    make_worktree(fixed.path("D:\\codebases\\jobs\\workspace", job + "/child"), "s-pipeline");
    root_session(id);
    expect_location(locate(id), sessions_of(join_slash("D:\\codebases\\jobs\\workspace", job + "/child")),
                    "s-pipeline");

    test_support::make_dirs(temp_ / "no-sessions");
    point(id, temp_ / "no-sessions");
    expect_location(locate(id), root(), id);
}

TEST_F(LocateOrder, IdWithSeparatorOrColonSkipsTheFastStages) {
    const std::string worktree = make_worktree(temp_ / "pointed");
    for (const std::string id : {"a:b", "a\\b"}) {
        // A Windows file name cannot hold a colon: there, no pointer file can be named by "a:b".
        if (!test_support::k_windows || id.find(':') == std::string::npos) {
            point(id, worktree);
        }
        EXPECT_EQ(locate(id), std::nullopt) << id;
    }
}

TEST_F(LocateOrder, CacheBeforeTable) {
    const std::string cached = make_worktree(temp_ / "cached", "s-cached");
    cache("bot1", cached);
    root_session("bot1");
    expect_location(locate("bot1"), sessions_of(cached), "s-cached");
}

TEST_F(LocateOrder, FailedCachePickDeletesTheCacheAndGoesOn) {
    test_support::make_dirs(temp_ / "moved/.kaelix/sessions");
    cache("bot1", temp_ / "moved");
    root_session("bot1");
    expect_location(locate("bot1"), root(), "bot1");
    EXPECT_FALSE(test_support::file_exists(cache_file("bot1")));
}

// A pick whose meta.json files do not all fit in its share of the locate's allowance learns
// nothing about the remembered worktree: the cache file stays for the next locate.
TEST_F(LocateOrder, CachePickCutShortKeepsTheCache) {
    const std::string sessions = sessions_of(temp_ / "busy");
    const std::size_t files = k_meta_allowance / k_max_meta_size + 1;
    for (std::size_t i = 0; i < files; ++i) {
        const std::string meta = sessions + "/s" + std::to_string(i) + "/meta.json";
        test_support::write_file(meta, "");
        std::filesystem::resize_file(meta, k_max_meta_size);
    }
    cache("bot1", temp_ / "busy");
    EXPECT_FALSE(locate("bot1"));
    EXPECT_TRUE(test_support::file_exists(cache_file("bot1")));
}

// An earlier root whose meta.json files would take the whole allowance cannot use up the later
// roots' shares: it offers none of its sessions, since what was read of it may not hold the one
// a whole read would choose, and a session that only the cwd scan finds in a later root is found.
TEST_F(LocateOrder, EarlierRootOfLargeMetaFilesLeavesTheLaterRootsTheirShare) {
    const std::string early = temp_ / "early";
    for (std::size_t i = 0; i < k_meta_allowance / k_max_meta_size + 4; ++i) {
        // Sparse, and newer than the later root's session: its text ends at its first zero byte.
        const std::string meta = early + "/s" + std::to_string(i) + "/meta.json";
        test_support::write_file(meta, R"({"cwd":"/elsewhere/bot1"})");
        std::filesystem::resize_file(meta, k_max_meta_size);
    }
    root_session("by-cwd", R"({"cwd":"/elsewhere/bot1"})");
    env_.set("KAELIX_SESSIONS_DIRS", early + ";" + root());
    expect_location(locate("bot1"), root(), "by-cwd");
}

TEST_F(LocateOrder, DirectLookupBeforeRegistry) {
    root_session("bot1");
    registry_.set(registry_entry("bot1", make_worktree(temp_ / "registered")));
    const int runs = registry_runs();
    expect_location(locate("bot1"), root(), "bot1");
    EXPECT_EQ(registry_runs(), runs);
}

TEST_F(LocateOrder, RegistryHitWritesTheCacheThatServesTheNextLocate) {
    const std::string registered = make_worktree(temp_ / "registered", "s-registered");
    registry_.set(registry_entry("bot1", registered));
    expect_location(locate("bot1"), sessions_of(registered), "s-registered");
    EXPECT_EQ(test_support::read_file(cache_file("bot1")), registered);

    const int runs = registry_runs();
    expect_location(locate("bot1"), sessions_of(registered), "s-registered");
    EXPECT_EQ(registry_runs(), runs);
}

TEST_F(LocateOrder, RegistryHitForIdWithDotWritesNoCache) {
    const std::string registered = make_worktree(temp_ / "registered", "s-registered");
    registry_.set(registry_entry("bot.1", registered));
    expect_location(locate("bot.1"), sessions_of(registered), "s-registered");
    EXPECT_FALSE(test_support::file_exists(cache_file("bot.1")));
}

TEST_F(LocateOrder, RegistryWorktreeBecomesTheScanTargetWhenItsPickFails) {
    const std::string registered = temp_ / "registered";
    make_worktree(registered, "foreign", R"({"tmux_session":"team"})");
    root_session("by-worktree", R"({"cwd":")" + registered + R"("})", k_base_time);
    // Would win with the id as the target: its cwd ends in the id, and it is newer.
    root_session("by-id", R"({"cwd":"/elsewhere/bot1"})", k_base_time + 10);
    registry_.set(registry_entry("bot1", registered));
    expect_location(locate("bot1"), root(), "by-worktree");
    EXPECT_FALSE(test_support::file_exists(cache_file("bot1")));

    registry_.set("");
    expect_location(locate("bot1"), root(), "by-id");
}

TEST_F(LocateOrder, RegistryStillRunsWithAnEmptyTable) {
    env_.set("KAELIX_SESSIONS_DIRS", ";");
    const int runs = registry_runs();
    EXPECT_EQ(locate("bot1"), std::nullopt);
    EXPECT_EQ(registry_runs(), runs + 1);

    const std::string registered = make_worktree(temp_ / "registered", "s-registered");
    registry_.set(registry_entry("bot1", registered));
    expect_location(locate("bot1"), sessions_of(registered), "s-registered");
}

struct StageOrderCase {
    const char* label;
    std::string id;
    bool pointer_to_empty_worktree;  // the id's pointer file names a worktree without sessions
    std::vector<std::string> stages;
};

// The stages that report, in the order they ran, for searches that find nothing: cheapest first,
// a failed pick in a fast stage skips the other fast stages, an id with ':' skips them all.
TEST_F(LocateOrder, StagesRunInTheirTableOrder) {
    const StageOrderCase cases[] = {
        {"nothing anywhere",
         "nowhere",
         false,
         {"pointer files", "pipeline workspaces", "bot cache", "session roots", "direct lookup", "tmux registry",
          "cwd scan"}},
        {"pointer file to a worktree without sessions",
         "pipeline-x",
         true,
         {"pointer files", "bot cache", "session roots", "direct lookup", "tmux registry", "cwd scan"}},
        {"id with a colon",
         "a:b",
         false,
         {"pointer files", "bot cache", "session roots", "direct lookup", "tmux registry", "cwd scan"}},
    };
    test_support::make_dirs(temp_ / "empty-worktree/.kaelix/sessions");
    for (const StageOrderCase& c : cases) {
        if (c.pointer_to_empty_worktree) {
            point(c.id, temp_ / "empty-worktree");
        }
        SearchTrace trace("session-slots", "id", c.id);
        LocateContext context(&trace);
        EXPECT_EQ(locate_session(context, c.id), std::nullopt) << c.label;
        std::vector<std::string> stages;
        for (const TraceEvent& event : trace.events()) {
            if (stages.empty() || stages.back() != event.stage) {
                stages.push_back(event.stage);
            }
        }
        EXPECT_EQ(stages, c.stages) << c.label;
    }
}

TEST_F(LocateOrder, SlotsPathOfTheLocatedSession) {
    const std::string pointed = make_worktree(temp_ / "pointed", "s-pointed");
    point("bot1", pointed);
    LocateContext context;
    EXPECT_EQ(locate_slots_path(context, "bot1"), join_slash(sessions_of(pointed), "s-pointed/slots.json"));
}

}  // namespace
