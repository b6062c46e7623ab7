/*
 * Checks which variable wins and that an empty one counts as unset; the fixture clears the
 * program's environment first, so each test sees just what it sets through env_.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { test_support::scrub_program_environment(env_); }
    test_support::ScopedEnv env_;
};

TEST_F(SettingsTest, UserIsXUserIdElseTheSingleUser) {
    EXPECT_EQ(request_user(), "");
    env_.set("BOT_SINGLE_USER", "solo");
    EXPECT_EQ(request_user(), "solo");
    env_.set("X_USER_ID", "");
    EXPECT_EQ(request_user(), "solo");
    env_.set("X_USER_ID", "u7");
    EXPECT_EQ(request_user(), "u7");
}

TEST_F(SettingsTest, AnEmptySettingIsNoSetting) {
    using Setting = std::optional<std::string_view> (*)();
    // The three getters share one signature, so one loop takes each through unset, empty and set;
    // `a,b` must come back whole, as the list is not split here.
    const std::vector<std::pair<const char*, Setting>> settings = {
        {"BOT_NODE_FILES", node_files_setting}, {"BOT_MESH_HUB", mesh_hub_setting}, {"BOT_API_URL", api_url_setting}};
    for (const auto& [name, setting] : settings) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(setting());
        env_.set(name, "");
        EXPECT_FALSE(setting());
        env_.set(name, "a,b");
        EXPECT_EQ(setting(), "a,b");
    }
}

}  // namespace
