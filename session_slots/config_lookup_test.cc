/*
 * Checks which source wins when kaelix-tmux and kaelix-config are looked for. Tests set variables
 * through `env` and put files under `tmp`, then call tmux_tool or config_tool, which ask a new
 * LocateContext each time. A change to the environment therefore shows in the next call, and one
 * test can walk through several sources in turn.
 */
#include "config_lookup.h"

#include <gtest/gtest.h>

#include "locate_context.h"
#include "platform.h"
#include "test_support.h"

namespace {

using test_support::ScopedEnv;
using test_support::ScopedTempDir;

class ConfigLookupTest : public ::testing::Test {
protected:
    // Settings of the machine running the tests would otherwise decide the answers.
    void SetUp() override { test_support::scrub_program_environment(env); }
    // Where a new context, reading the environment as it is now, finds the tools.
    static std::string tmux_tool() {
        LocateContext context;
        return find_tmux_tool(context);
    }
    static std::string config_tool(std::string_view tmux_path) {
        LocateContext context;
        return find_config_tool(context, tmux_path);
    }

    ScopedTempDir tmp;
    ScopedEnv env;
};

TEST_F(ConfigLookupTest, TmuxToolFromTheSettingThenLocalAppData) {
    // An empty file will do, because the lookup tests only that the path exists.
    test_support::write_file(tmp / "local/kaelix/kaelix-tmux.exe", "");
    env.set("LOCALAPPDATA", tmp / "local");
    // Joined with the platform's separator: '\\' in the Windows build.
    EXPECT_EQ(tmux_tool(), join_path(join_path(tmp / "local", "kaelix"), "kaelix-tmux.exe"));
    env.set("KAELIX_TMUX_BIN", "/opt/tools/my tmux");
    EXPECT_EQ(tmux_tool(), "/opt/tools/my tmux");
    // A setting that is too long is cut to 511 characters, not refused.
    env.set("KAELIX_TMUX_BIN", std::string(600, 't'));
    EXPECT_EQ(tmux_tool(), std::string(511, 't'));
}

struct ConfigToolCase {
    std::string tmux_path;
    std::string expected;
};

TEST_F(ConfigLookupTest, ConfigToolBesideTheTmuxTool) {
    // The last two cases sit on the folder limit: "/", 478 letters and "/" make 480, which is too
    // long, while 477 letters make 479 and still fit. "tmuxer" does not contain the tool's name,
    // so no folder is taken from it.
    const ConfigToolCase cases[] = {
        {"/opt/k/kaelix-tmux.exe", "/opt/k/kaelix-config.exe"},
        {"/usr/bin/kaelix-tmux", "/usr/bin/kaelix-config.exe"},
        {"kaelix-tmux", "kaelix-config.exe"},
        {"/opt/other/tmuxer", "kaelix-config.exe"},
        {"/" + std::string(478, 'd') + "/kaelix-tmux", "kaelix-config.exe"},
        {"/" + std::string(477, 'd') + "/kaelix-tmux", "/" + std::string(477, 'd') + "/kaelix-config.exe"},
    };
    for (const ConfigToolCase& c : cases) {
        EXPECT_EQ(config_tool(c.tmux_path), c.expected) << c.tmux_path;
    }
}

TEST_F(ConfigLookupTest, ConfigToolFromTheSettingThenLocalAppData) {
    test_support::write_file(tmp / "local/kaelix/kaelix-config.exe", "");
    env.set("LOCALAPPDATA", tmp / "local");
    EXPECT_EQ(config_tool("/opt/other/tmuxer"), join_path(join_path(tmp / "local", "kaelix"), "kaelix-config.exe"));
    // LOCALAPPDATA still leads to an existing file here, but the folder of kaelix-tmux comes
    // first.
    EXPECT_EQ(config_tool("/opt/k/kaelix-tmux"), "/opt/k/kaelix-config.exe");
    env.set("KAELIX_CONFIG_BIN", "/opt/cfg");
    EXPECT_EQ(config_tool("/opt/k/kaelix-tmux"), "/opt/cfg");
}

}  // namespace
