// The context of a process's locates: settings read once, the configuration tool asked once per
// key, and code-base folder listings reused only while the folder is surely unchanged.
#include "locate_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform.h"
#include "test_support.h"

namespace {

using test_support::ScopedEnv;
using test_support::ScopedTempDir;

class LocateContextTest : public testing::Test {
protected:
    LocateContextTest() { test_support::scrub_program_environment(env_); }

    ScopedEnv env_;
    ScopedTempDir temp_;
};

TEST_F(LocateContextTest, SettingsAreReadOncePerContext) {
    env_.set("KX_TEST_SETTING", "first");
    env_.set("KAELIX_TMUX_BIN", "/opt/first/kaelix-tmux");
    LocateContext context;
    EXPECT_EQ(context.setting("KX_TEST_SETTING"), "first");
    EXPECT_EQ(context.tmux_tool(), "/opt/first/kaelix-tmux");
    EXPECT_EQ(context.config_value("KX_TEST_SETTING"), "first");
    EXPECT_EQ(context.setting("KX_TEST_UNSET"), std::nullopt);

    env_.set("KX_TEST_SETTING", "second");
    env_.set("KX_TEST_UNSET", "now set");
    env_.set("KAELIX_TMUX_BIN", "/opt/second/kaelix-tmux");
    EXPECT_EQ(context.setting("KX_TEST_SETTING"), "first");
    EXPECT_EQ(context.setting("KX_TEST_UNSET"), std::nullopt);
    EXPECT_EQ(context.tmux_tool(), "/opt/first/kaelix-tmux");
    EXPECT_EQ(context.config_tool(), "/opt/first/kaelix-config.exe");
    EXPECT_EQ(context.config_value("KX_TEST_SETTING"), "first");

    LocateContext next_process;
    EXPECT_EQ(next_process.setting("KX_TEST_SETTING"), "second");
    EXPECT_EQ(next_process.tmux_tool(), "/opt/second/kaelix-tmux");
}

TEST_F(LocateContextTest, HomeSessionsDirectoryIsDecidedOnce) {
    const std::string home = temp_ / "home";
    env_.set("USERPROFILE", home);
    LocateContext context;
    EXPECT_EQ(context.home_sessions_dir(), "");
    test_support::make_dirs(home + "/.kaelix/sessions");
    EXPECT_EQ(context.home_sessions_dir(), "");
    LocateContext next_process;
    EXPECT_EQ(next_process.home_sessions_dir(), join_path(join_path(home, ".kaelix"), "sessions"));
}

// The code-base list asks kaelix-config for each key at most once per context, a missing value
// included, and takes the first line of its answer.
TEST_F(LocateContextTest, ConfigToolIsAskedOncePerKey) {
    const std::string tools = temp_ / "tools";
    const std::string tool = test_support::write_fake_tool(
        tools, "kaelix-config", R"(if [ "$2" = TMUX_REMOTE_BASE ]; then printf '/cb/remote\r\n/second line\n'; fi)");
    env_.set("KAELIX_CONFIG_BIN", tool);
    LocateContext context;
    EXPECT_EQ(context.code_base_list(), "/cb/remote");
    EXPECT_EQ(context.code_base_list(), "/cb/remote");
    EXPECT_EQ(context.config_value("KAELIX_CODEBASES_DIR"), std::nullopt);
    ASSERT_EQ(test_support::fake_tool_runs(tools, "kaelix-config"), 2);
    EXPECT_EQ(test_support::fake_tool_argv(tools, "kaelix-config", 0),
              (std::vector<std::string>{"--get", "KAELIX_CODEBASES_DIR"}));
    EXPECT_EQ(test_support::fake_tool_argv(tools, "kaelix-config", 1),
              (std::vector<std::string>{"--get", "TMUX_REMOTE_BASE"}));

    env_.set("KAELIX_CODEBASES_DIR", "/cb/set");
    LocateContext configured;
    EXPECT_EQ(configured.code_base_list(), "/cb/set");
    EXPECT_EQ(test_support::fake_tool_runs(tools, "kaelix-config"), 2);
}

class FolderListingsTest : public LocateContextTest {
protected:
    FolderListingsTest() { test_support::make_dirs(folder()); }
    std::string folder() const { return temp_ / "codebases"; }
    void add_child(const std::string& name) const { test_support::make_dirs(folder() + "/" + name); }
    // The names listings_ gives for the folder, sorted.
    std::vector<std::string> names() {
        const FolderNames& listed = listings_.names_in(folder());
        EXPECT_TRUE(listed.listed);
        std::vector<std::string> sorted = listed.names;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    // A moment of the folder's past, long enough ago for a listing to be reused.
    static std::int64_t settled_time() { return now_seconds() - 60; }

    FolderListings listings_;
};

TEST_F(FolderListingsTest, VisibleNamesOfTheFolder) {
    add_child("b");
    add_child(".hidden");
    test_support::write_file(folder() + "/a", "");
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(listings_.names_in(temp_ / "missing").listed);
}

// A listing of a folder unchanged since is reused; a new checkout changes the folder's time, and
// is seen at once.
TEST_F(FolderListingsTest, ReusedWhileTheFolderIsUnchanged) {
    add_child("a");
    const std::int64_t settled = settled_time();
    test_support::set_mtime(folder(), settled);
    EXPECT_EQ(names(), std::vector<std::string>{"a"});

    // Only a listing reused can miss a child whose folder time was put back.
    add_child("hidden-by-reuse");
    test_support::set_mtime(folder(), settled);
    EXPECT_EQ(names(), std::vector<std::string>{"a"});

    test_support::set_mtime(folder(), settled + 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "hidden-by-reuse"}));
}

// A folder changed less than two seconds before it was listed may change again within the same
// tick of its time: such a listing is never reused.
TEST_F(FolderListingsTest, NotReusedWithinTheRacyWindow) {
    const std::int64_t now = now_seconds() + 1;
    test_support::set_mtime(folder(), now);
    EXPECT_EQ(names(), std::vector<std::string>{});
    add_child("same-tick");
    test_support::set_mtime(folder(), now);
    EXPECT_EQ(names(), std::vector<std::string>{"same-tick"});
}

// Another folder put in the place of the one listed, with the same time, is listed anew.
TEST_F(FolderListingsTest, NotReusedForAnotherFolderOfTheSameTime) {
    add_child("old");
    const std::int64_t settled = settled_time();
    test_support::set_mtime(folder(), settled);
    EXPECT_EQ(names(), std::vector<std::string>{"old"});

    std::filesystem::rename(folder(), temp_ / "moved-away");
    test_support::make_dirs(folder() + "/new");
    test_support::set_mtime(folder(), settled);
    EXPECT_EQ(names(), std::vector<std::string>{"new"});
}

}  // namespace
