// Command runner cases that hold only on POSIX: the text form is /bin/sh, children are reaped
// with waitpid, and signal dispositions are inherited.
#include "command_runner.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "command_runner_test_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;
using test_support::ScopedTempDir;

// True while the process `pid` exists and is not a zombie.
bool process_runs(long pid) {
    const std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

bool ends_within(long pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (process_runs(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    return !process_runs(pid);
}

// What a child run through sh -c left: its output, its exit status, how long it took.
struct ChildRun {
    std::string output;
    int exit_status = 0;
    std::chrono::steady_clock::duration took{};
};

ChildRun run_script(const std::string& script, std::optional<std::chrono::milliseconds> time_limit) {
    const auto started = std::chrono::steady_clock::now();
    CommandStreamPtr stream = open_command_argv("sh", {"-c", script}, ChildWiring{.time_limit = time_limit});
    if (!stream) {
        ADD_FAILURE() << "sh did not start";
        return {};
    }
    ChildRun run;
    run.output = read_all(*stream);
    run.exit_status = close_command(std::move(stream));
    run.took = std::chrono::steady_clock::now() - started;
    return run;
}

TEST(OpenCommandArgv, FindsBareNamesOnPathAndFailsForMissingPrograms) {
    CommandStreamPtr echo = open_command_argv("echo", {"hi"});
    ASSERT_TRUE(echo);
    EXPECT_EQ(read_all(*echo), "hi\n");
    close_command(std::move(echo));
    EXPECT_FALSE(open_command_argv("/nonexistent/kx-no-such-tool", {}));
    EXPECT_FALSE(open_command_argv("kx-no-such-tool-on-path", {}));
}

TEST(CommandStream, TextFormRunsThroughTheShellAndReportsStatus) {
    CommandStreamPtr stream = open_command_text("echo one; echo two 2>/dev/null; exit 3");
    ASSERT_TRUE(stream);
    EXPECT_EQ(read_all(*stream), "one\ntwo\n");
    EXPECT_EQ(stream->finish(), 3);
}

TEST(OpenCommandArgv, ChildGetsDefaultSigpipeEvenWhenWeIgnoreIt) {
    struct sigaction previous {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    // The ignored-signal mask of a process shows in /proc as SigIgn; bit 13 is SIGPIPE.
    CommandStreamPtr stream = open_command_argv("sh", {"-c", "grep SigIgn /proc/self/status"});
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(stream);
    std::string line = stream->read_line(200).value_or("");
    close_command(std::move(stream));
    unsigned long long ignored = std::stoull(line.substr(line.find_first_of("0123456789abcdef")), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << line;
}

TEST(CommandStream, NoZombieLeftAfterCloseOrEarlyRelease) {
    CommandStreamPtr closed = open_command_text("echo x");
    ASSERT_TRUE(closed);
    close_command(std::move(closed));
    {
        // Released unread: the destructor still reaps the child.
        CommandStreamPtr released = open_command_text("yes | head -c 200000");
        ASSERT_TRUE(released);
    }
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ShellWord, TheShellTakesItLiterally) {
    EXPECT_EQ(shell_word("a b"), "'a b'");
    EXPECT_EQ(shell_word("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_word(""), "''");
    for (const char* text : {"$(touch pwned)", "`id`", "a\"b'c", "$HOME/*", "x; y | z & w", "'", "''", "\\'"}) {
        CommandStreamPtr stream = open_command_text("printf %s " + shell_word(text));
        ASSERT_TRUE(stream);
        EXPECT_EQ(read_all(*stream), text);
        close_command(std::move(stream));
    }
}

TEST(CommandStream, ChildReadsNothingAndSeesNoRequestSecrets) {
    ScopedTempDir dir;
    ScopedEnv env;
    for (const char* name : {"HTTP_AUTHORIZATION", "HTTP_COOKIE", "HTTP_X_BOT_PASSWORD", "HTTP_PROXY", "HTTP_X_API_KEY",
                             "BOT_PASSWORD", "QUERY_STRING", "REQUEST_URI"}) {
        env.set(name, "secret");
    }
    // Only the request's own names go: a lower-case proxy setting is the server's, not a header.
    for (const char* name : {"http_kept", "BOT_PASSWORD_HINT", "XHTTP_KEPT"}) {
        env.set(name, "kept");
    }
    CommandStreamPtr stream = open_command_text("readlink /proc/$$/fd/0; env | grep -c secret; env | grep -c kept");
    ASSERT_TRUE(stream);
    EXPECT_EQ(read_all(*stream), "/dev/null\n0\n3\n");
    close_command(std::move(stream));
    stream = open_command_argv("cat", {}, ChildWiring{.input = "line one\nline two\n"});
    ASSERT_TRUE(stream);
    EXPECT_EQ(read_all(*stream), "line one\nline two\n");
    close_command(std::move(stream));
}

// A child still running at its time limit is ended there and keeps what it wrote before; a
// quicker child, or one without a limit, runs to its own end with its exit status.
TEST(ChildTimeLimit, EndsOnlyAChildStillRunningAtItsLimit) {
    struct Case {
        const char* name;
        std::string script;
        std::optional<std::chrono::milliseconds> limit;
        std::string output;
        int exit_status;
    };
    const std::vector<Case> cases = {
        {"still running at its limit", "echo early; sleep 3; echo late", 200ms, "early\n", -1},
        {"no limit", "echo early; sleep 0.5; echo late", std::nullopt, "early\nlate\n", 0},
        {"quicker than its limit", "echo quick; exit 3", 3000ms, "quick\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildRun run = run_script(c.script, c.limit);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.exit_status, c.exit_status);
        if (c.exit_status < 0) {
            EXPECT_GE(run.took, *c.limit);
            EXPECT_LT(run.took, 3s);
        }
    }
}

// At its limit the child's whole group ends: what it started in the background goes with it.
TEST(ChildTimeLimit, EndsTheChildsWholeGroup) {
    const ChildRun run = run_script("sleep 30 & echo $!; wait", 200ms);
    EXPECT_EQ(run.exit_status, -1);
    EXPECT_LT(run.took, 3s);
    ASSERT_FALSE(run.output.empty());
    const long background = std::stol(run.output);
    EXPECT_TRUE(ends_within(background, 1s)) << "the child's own child survived";
}

// A started child whose owner goes, unread and still running, is ended with its group and
// reaped: nothing it started survives, no zombie is left.
TEST(ChildProcess, DroppedOwnerEndsTheGroupAndReapsTheChild) {
    std::optional<SpawnedChild> child =
        spawn_child({"sh", "-c", "sleep 30 & echo $!; wait"}, [](std::string_view) { return false; });
    ASSERT_TRUE(child);
    std::string line;
    char c = 0;
    while (read_fd(child->output, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    ASSERT_FALSE(line.empty());
    child.reset();
    EXPECT_TRUE(ends_within(std::stol(line), 1s)) << "the child's own child survived";
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(CommandStream, ChildLeadsItsOwnProcessGroup) {
    CommandStreamPtr stream = open_command_text("echo $$; ps -o pgid= -p $$");
    ASSERT_TRUE(stream);
    const std::string out = read_all(*stream);
    close_command(std::move(stream));
    const std::size_t line_end = out.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    EXPECT_EQ(std::stol(out.substr(0, line_end)), std::stol(out.substr(line_end + 1)));
}

}  // namespace
