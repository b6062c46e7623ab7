// Command runner cases that hold only on POSIX: the text form is /bin/sh, children are reaped
// with waitpid, and signal dispositions are inherited.
#include "command_runner.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include <gtest/gtest.h>

#include "command_runner_test_support.h"
#include "test_support.h"

namespace {

using test_support::ScopedEnv;
using test_support::ScopedTempDir;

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
