// Bot cache cases that hold only on POSIX: the folder's mode, a planted symbolic link, and
// two writers forked from this process.
#include "bot_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "locator_test_support.h"
#include "platform.h"
#include "test_support.h"

namespace {

class PosixBotCache : public testing::Test {
protected:
    PosixBotCache() {
        test_support::scrub_program_environment(env_);
        env_.set("KX_BOT_CACHE_DIR", cache_dir());
    }
    std::string cache_dir() const { return temp_ / "cache"; }
    std::string cache_file() const { return cache_dir() + "/bot1.dir"; }
    // Files of the cache directory other than the cache file itself.
    std::vector<std::string> other_files() const { return names_besides(cache_dir(), "bot1.dir"); }
    // Writes as a stream of this process would: a context of its own reading the environment now.
    static void write_cache(std::string_view worktree) {
        LocateContext context;
        write_bot_cache(context, "bot1", worktree);
    }

    test_support::ScopedEnv env_;
    test_support::ScopedTempDir temp_;
};

TEST_F(PosixBotCache, DirectoryIsCreatedPrivate) {
    write_cache("/w");
    struct stat status {};
    ASSERT_EQ(::stat(cache_dir().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(PosixBotCache, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
    const std::string victim = temp_ / "victim";
    test_support::write_file(victim, "precious");
    test_support::make_dirs(cache_dir());
    const std::string temp_name = cache_file() + "." + std::to_string(process_id()) + ".tmp";
    ASSERT_EQ(::symlink(victim.c_str(), temp_name.c_str()), 0);
    write_cache("/w/attacker");
    EXPECT_EQ(test_support::read_file(victim), "precious");
    EXPECT_FALSE(test_support::file_exists(cache_file()));
}

TEST_F(PosixBotCache, TwoProcessesWritingAtOnceLeaveOneCompleteFile) {
    const std::string first = "/w/" + std::string(600, 'a');
    const std::string second = "/w/" + std::string(900, 'b');
    std::vector<pid_t> writers;
    for (const std::string* worktree : {&first, &second}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int round = 0; round < 200; ++round) {
                write_cache(*worktree);
            }
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string content = test_support::read_file(cache_file());
    EXPECT_TRUE(content == first || content == second) << content.size();
    EXPECT_TRUE(other_files().empty());
}

}  // namespace
