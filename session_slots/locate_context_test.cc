// The context of a process's locates: settings read once, the configuration tool asked once per
// key, and code-base folder listings reused only while the folder is surely unchanged.
#include "locate_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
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

// A clock a minute ahead of the files' times: what a listing or read taken a minute after the
// last change sees.
std::chrono::system_clock::time_point a_minute_later() {
    return std::chrono::system_clock::now() + std::chrono::minutes(1);
}

class FolderListingsTest : public LocateContextTest {
protected:
    FolderListingsTest() { test_support::make_dirs(folder()); }
    std::string folder() const { return temp_ / "codebases"; }
    void add_child(const std::string& name) const { test_support::make_dirs(folder() + "/" + name); }
    // The names `listings` gives for the folder, sorted.
    std::vector<std::string> names(FolderListings& listings) const {
        const FolderNames& listed = listings.names_in(folder());
        EXPECT_TRUE(listed.listed);
        std::vector<std::string> sorted = listed.names;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    std::vector<std::string> names() { return names(listings_); }
    // A moment of the folder's past, long enough ago for a listing to be reused.
    static std::int64_t settled_time() { return now_seconds() - 60; }
    // Sets the folder's modification time to `seconds` once its change time is no longer
    // `changed`: the system's coarse file clock can give two changes in a row the same time.
    void set_mtime_after(const FileStatus& changed, std::int64_t seconds) const {
        for (;;) {
            test_support::set_mtime(folder(), seconds);
            const std::optional<FileStatus> now = file_status(folder().c_str());
            ASSERT_TRUE(now);
            if (now->ctime_seconds != changed.ctime_seconds || now->ctime_nanoseconds != changed.ctime_nanoseconds) {
                return;
            }
        }
    }

    FolderListings listings_{&a_minute_later};
};

TEST_F(FolderListingsTest, VisibleNamesOfTheFolder) {
    add_child("b");
    add_child(".hidden");
    test_support::write_file(folder() + "/a", "");
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(listings_.names_in(temp_ / "missing").listed);
}

// A new checkout changes the folder's times, and is seen at once; also when its modification
// time is then put back to what it was, since the change time says the folder changed.
TEST_F(FolderListingsTest, NewCheckoutIsSeenAlsoWhenTheFolderTimeIsPutBack) {
    add_child("a");
    const std::int64_t settled = settled_time();
    test_support::set_mtime(folder(), settled);
    EXPECT_EQ(names(), std::vector<std::string>{"a"});

    const std::optional<FileStatus> listed = file_status(folder().c_str());
    ASSERT_TRUE(listed);
    add_child("b");
    set_mtime_after(*listed, settled);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));

    add_child("c");
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c"}));
}

// A folder changed less than two seconds before it was listed may change again within the same
// tick of its times: such a listing is never reused.
TEST_F(FolderListingsTest, NotReusedWithinTheRacyWindow) {
    FolderListings listings;
    const std::int64_t now = now_seconds() + 1;
    test_support::set_mtime(folder(), now);
    EXPECT_EQ(names(listings), std::vector<std::string>{});
    add_child("same-tick");
    test_support::set_mtime(folder(), now);
    EXPECT_EQ(names(listings), std::vector<std::string>{"same-tick"});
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

// What was read of a file or folder is reused only for the same file with the same size and
// times, and only when both times lie at least two seconds before the read.
TEST(UnchangedMarkTest, MatchesOnlyTheSameSettledStatus) {
    FileStatus read;
    read.mtime_seconds = 1000;
    read.mtime_nanoseconds = 5;
    read.ctime_seconds = 1001;
    read.ctime_nanoseconds = 7;
    read.size = 300;
    read.device = 8;
    read.inode = 42;
    const auto at = [](std::int64_t seconds) {
        return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    };
    struct Case {
        const char* name;
        std::function<void(FileStatus&)> change;
        bool reused;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](FileStatus&) {}, true},
        {"modification time", [](FileStatus& s) { ++s.mtime_nanoseconds; }, false},
        {"change time", [](FileStatus& s) { ++s.ctime_seconds; }, false},
        {"change time's nanoseconds", [](FileStatus& s) { ++s.ctime_nanoseconds; }, false},
        {"size", [](FileStatus& s) { ++s.size; }, false},
        {"inode", [](FileStatus& s) { ++s.inode; }, false},
        {"device", [](FileStatus& s) { ++s.device; }, false},
    };
    const UnchangedMark mark = marked_unchanged(read, at(1004));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileStatus now = read;
        c.change(now);
        EXPECT_EQ(mark.still_matches(now), c.reused);
    }
    // Read less than two seconds after its change time, or after its modification time that lies ahead.
    EXPECT_FALSE(marked_unchanged(read, at(1003)).still_matches(read));
    FileStatus ahead = read;
    ahead.mtime_seconds = 1003;
    EXPECT_FALSE(marked_unchanged(ahead, at(1004)).still_matches(ahead));
}

// The status of a settled file `version` of the meta.json at `path`; what its fields are kept by.
FileStatus meta_status(std::size_t inode, std::int64_t version) {
    FileStatus status;
    status.is_regular = true;
    status.inode = inode;
    status.size = version;
    status.mtime_seconds = 1000 + version;
    status.ctime_seconds = 1000 + version;
    return status;
}

UnchangedMark settled_mark(const FileStatus& status) {
    return marked_unchanged(status, std::chrono::system_clock::time_point(std::chrono::hours(1)));
}

// Many files kept, replaced, refused and forgotten in turn, as locates over a folder of sessions
// do: each path gives its own latest fields, and only while its file is unchanged.
TEST(KeptMetaFieldsTest, ManyFilesKeepTheirOwnFields) {
    struct Expected {
        MetaFields fields;
        FileStatus status;
        bool looked_at = false;
    };
    KeptMetaFields kept;
    std::map<std::string, Expected> expected;
    std::mt19937 random(7);
    const auto path_of = [](std::size_t i) { return "/store/s" + std::to_string(i) + "/meta.json"; };
    const auto check_all = [&](std::size_t files) {
        for (std::size_t i = 0; i < files; ++i) {
            const std::string path = path_of(i);
            const auto found = expected.find(path);
            const FileStatus status = found != expected.end() ? found->second.status : meta_status(i, 0);
            ASSERT_EQ(kept.holds(path, status), found != expected.end()) << path;
            if (found != expected.end()) {
                FileStatus changed = status;
                ++changed.size;
                ASSERT_FALSE(kept.holds(path, changed)) << path;
            }
        }
    };
    constexpr std::size_t k_files = 300;
    for (std::int64_t version = 1; version <= 2000; ++version) {
        const std::size_t i = random() % k_files;
        const std::string path = path_of(i);
        // Locates end seldom, so many changes meet the index between two rebuilds.
        const std::uint32_t roll = random() % 64;
        if (roll == 0) {  // the end of a locate
            kept.forget_unlooked();
            std::erase_if(expected, [](const auto& entry) { return !entry.second.looked_at; });
            for (auto& entry : expected) {
                entry.second.looked_at = false;
            }
        } else if (roll < 12) {  // read while changing: what was kept is dropped
            kept.keep(path, {"/cwd/" + std::to_string(version), "t"}, {});
            expected.erase(path);
        } else if (roll < 32) {  // taken again unchanged
            const auto found = expected.find(path);
            const std::optional<MetaFields> taken =
                kept.take(path, found != expected.end() ? found->second.status : meta_status(i, 0));
            ASSERT_EQ(taken.has_value(), found != expected.end()) << path;
            if (taken) {
                EXPECT_EQ(taken->cwd, found->second.fields.cwd);
                EXPECT_EQ(taken->tmux_session, found->second.fields.tmux_session);
                found->second.looked_at = true;
            }
        } else {  // read, new or changed
            const FileStatus status = meta_status(i, version);
            const MetaFields fields{"/cwd/" + std::to_string(version), "session-" + std::to_string(i)};
            kept.keep(path, fields, settled_mark(status));
            expected[path] = {fields, status, true};
        }
        check_all(k_files);
    }
}

// Fields are kept up to 4 MiB of paths and fields in all; what is replaced, refused or forgotten
// no longer counts.
TEST(KeptMetaFieldsTest, BoundCountsOnlyWhatIsKept) {
    KeptMetaFields kept;
    const std::string mebibyte(1u << 20, 'c');
    const FileStatus status = meta_status(1, 1);
    const auto keep = [&](const std::string& path) { kept.keep(path, {mebibyte, ""}, settled_mark(status)); };
    for (int i = 0; i < 8; ++i) {
        keep("/a");
    }
    keep("/b");
    keep("/c");
    keep("/d");
    EXPECT_TRUE(kept.holds("/a", status));
    EXPECT_TRUE(kept.holds("/c", status));
    EXPECT_FALSE(kept.holds("/d", status)) << "past 4 MiB";

    kept.keep("/c", {mebibyte, ""}, {});
    keep("/d");
    EXPECT_TRUE(kept.holds("/d", status));

    kept.forget_unlooked();
    EXPECT_TRUE(kept.take("/a", status));
    kept.forget_unlooked();
    keep("/e");
    keep("/f");
    keep("/g");
    EXPECT_FALSE(kept.holds("/b", status));
    EXPECT_FALSE(kept.holds("/d", status));
    EXPECT_TRUE(kept.holds("/a", status));
    EXPECT_TRUE(kept.holds("/f", status));
    EXPECT_FALSE(kept.holds("/g", status)) << "past 4 MiB";
}

// Each folder gets what it needs when that is no more than an equal part of what the others
// leave; the folders that need more share the rest equally.
TEST(FairSharesTest, SmallNeedsAreMetAndTheRestIsSharedEqually) {
    struct Case {
        std::vector<std::size_t> needs;
        std::size_t budget;
        std::vector<std::size_t> shares;
    };
    const std::vector<Case> cases = {
        {{}, 100, {}},
        {{10, 20}, 100, {10, 20}},
        {{1000, 10}, 100, {90, 10}},
        {{1000, 10, 1000}, 100, {45, 10, 45}},
        {{40, 1000, 30, 0}, 100, {35, 35, 30, 0}},
        {{1000, 1000, 1000}, 100, {33, 33, 34}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fair_shares(c.needs, c.budget), c.shares);
    }
}

}  // namespace
