// Command runner cases that hold only on Windows: the text form is cmd.exe /c,
// programs are found along the search path with their .exe, and variable names have no case.
#include "command_runner.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "command_runner_test_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(OpenCommandArgv, FindsBareNamesOnPathAndFailsForMissingPrograms) {
    // hostname.exe sits in the system folder, which is on the search path.
    CommandStreamPtr found = open_command_argv("hostname", {});
    ASSERT_TRUE(found);
    std::string name = read_all(*found);
    close_command(std::move(found));
    EXPECT_FALSE(name.empty());
    EXPECT_TRUE(name.ends_with("\n")) << name;
    EXPECT_EQ(name.find('\r'), std::string::npos) << name;
    EXPECT_FALSE(open_command_argv("C:\\nonexistent\\kx-no-such-tool.exe", {}));
    EXPECT_FALSE(open_command_argv("kx-no-such-tool-on-path", {}));
}

TEST(CommandStream, TextFormRunsThroughCmdAndReportsStatus) {
    CommandStreamPtr stream = open_command_text("echo one&& echo two&& exit /b 3");
    ASSERT_TRUE(stream);
    EXPECT_EQ(read_all(*stream), "one\ntwo\n");
    EXPECT_EQ(close_command(std::move(stream)), 3);
}

TEST(OpenCommandArgv, RemovesNamedVariablesInAnyLetterCase) {
    test_support::ScopedTempDir dir;
    test_support::ScopedEnv env;
    env.set("REQUEST_METHOD", "GET");
    env.set("Query_String", "id=1");
    env.set("Http_X_Api_Key", "key");
    std::string tool = test_support::write_fake_tool(dir.path(), "tool", "");
    close_command(open_command_argv(tool, {}, ChildWiring{.removed_env = {"request_method", "QUERY_STRING"}}));
    auto child_env = test_support::fake_tool_env(dir.path(), "tool", 0);
    EXPECT_EQ(child_env.count("REQUEST_METHOD"), 0u);
    EXPECT_EQ(child_env.count("QUERY_STRING"), 0u);
    EXPECT_EQ(child_env.count("Query_String"), 0u);
    // A request header in any letter case is the same variable to Windows.
    EXPECT_EQ(child_env.count("Http_X_Api_Key"), 0u);
    EXPECT_EQ(child_env.count("HTTP_X_API_KEY"), 0u);
}

// A child still running at its time limit is ended there with its job (exit status 1, what
// TerminateJobObject gives it); a quicker one runs to its own end. A fake tool passes its output
// on only when its body ends, so the ended one has none.
TEST(ChildTimeLimit, EndsOnlyAChildStillRunningAtItsLimit) {
    struct Case {
        const char* tool;
        const char* body;
        std::chrono::milliseconds limit;
        std::string output;
        int exit_status;
    };
    const Case cases[] = {
        {"still-running", "sleep 30", 3000ms, "", 1},
        {"quicker", "echo quick; exit 3", 30000ms, "quick\n", 3},
    };
    test_support::ScopedTempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        const std::string tool = test_support::write_fake_tool(dir.path(), c.tool, c.body);
        const auto started = std::chrono::steady_clock::now();
        CommandStreamPtr stream = open_command_argv(tool, {}, ChildWiring{.time_limit = c.limit});
        ASSERT_TRUE(stream);
        EXPECT_EQ(read_all(*stream), c.output);
        EXPECT_EQ(close_command(std::move(stream)), c.exit_status);
        const auto took = std::chrono::steady_clock::now() - started;
        if (c.exit_status == 1) {
            EXPECT_GE(took, c.limit);
            EXPECT_LT(took, 20s);
        }
    }
}

}  // namespace
