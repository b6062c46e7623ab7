#include "command_runner.h"

#include <sys/wait.h>

#include <csignal>

#include <gtest/gtest.h>

#include <cerrno>

#include "test_support.h"

namespace {

using test_support::ScopedEnv;
using test_support::ScopedTempDir;

struct TranslateCase {
    std::string text;
    std::string expected;
};

TEST(TranslateCommandText, FollowsTheInterpreterRules) {
    const TranslateCase cases[] = {
        {"env -u A -u B prog x", "set \"A=\" && set \"B=\" && prog x"},
        {"A=1 B=2 prog", "set \"A=1\" && set \"B=2\" && prog"},
        {"env prog", "prog"},
        {"env -u A  -x prog", "set \"A=\" && -x prog"},
        {"env -u", "-u"},
        {"prog 'a b' 2>/dev/null", "prog \"a b\" 2>NUL"},
        {"prog x/dev/nullx", "prog xNULx"},
        {"\"C:\\tools\\kaelix-config.exe\" --get KEY 2>NUL", "\"\"C:\\tools\\kaelix-config.exe\" --get KEY 2>NUL\""},
        {"\"\" x", "\"\" x"},
        {"A=", "set \"A=\" && "},
        {"A", "A"},
        {"=x", "=x"},
        {"", ""},
        {"/usr/bin/kaelix-tmux --list --output-json 2>/dev/null", "/usr/bin/kaelix-tmux --list --output-json 2>NUL"},
    };
    for (const TranslateCase& c : cases) {
        EXPECT_EQ(translate_command_text(c.text), c.expected) << c.text;
    }
}

TEST(TranslateCommandText, RefusesWhatWouldOverflowTheBuffer) {
    std::string text;
    for (int i = 0; i < 100; ++i) {
        text += "A= ";
    }
    EXPECT_FALSE(translate_command_text(text));
}

TEST(QuoteCommandArg, KeepsEveryByteForTheChild) {
    const TranslateCase cases[] = {
        {"plain", "plain"},
        {"a b", "a b"},
        {"say \"hi\"", "say \"\"hi\"\""},
        {"trail\\", "trail\\\\"},
        {"mid\\dle", "mid\\dle"},
        {"q\\\"", "q\\\\\"\""},
        {"%PATH% ^ & |", "%PATH% ^ & |"},
        {"", ""},
    };
    for (const TranslateCase& c : cases) {
        EXPECT_EQ(quote_command_arg(c.text), c.expected) << c.text;
    }
}

std::string read_all(CommandStream& stream, std::size_t chunk = 4096) {
    std::string out;
    std::string buffer(chunk, '\0');
    while (std::size_t n = stream.read(buffer.data(), buffer.size())) {
        out.append(buffer.data(), n);
    }
    return out;
}

TEST(OpenCommandArgv, EachArgumentArrivesWhole) {
    ScopedTempDir dir;
    std::string tool = test_support::write_fake_tool(dir.path(), "tool", "echo done");
    const std::vector<std::string> args = {
        "has spaces", "double\"quote", "a&b", "100%", "^caret", "$(touch " + dir.path() + "/pwned)",
        "x; rm -rf /", "trailing\\", "", "-o", "new\nline",
    };
    CommandStreamPtr stream = open_command_argv(tool, args);
    ASSERT_TRUE(stream);
    EXPECT_EQ(read_all(*stream), "done\n");
    EXPECT_EQ(stream->finish(), 0);
    EXPECT_EQ(test_support::fake_tool_argv(dir.path(), "tool", 0), args);
    EXPECT_FALSE(test_support::file_exists(dir / "pwned"));
}

TEST(OpenCommandArgv, RemovesNamedVariablesOnly) {
    ScopedTempDir dir;
    ScopedEnv env;
    env.set("REQUEST_METHOD", "GET");
    env.set("QUERY_STRING", "id=1");
    env.set("KX_KEEP_ME", "kept");
    std::string tool = test_support::write_fake_tool(dir.path(), "tool", "");
    close_command(open_command_argv(tool, {}, {"REQUEST_METHOD", "QUERY_STRING"}));
    auto child_env = test_support::fake_tool_env(dir.path(), "tool", 0);
    EXPECT_EQ(child_env.count("REQUEST_METHOD"), 0u);
    EXPECT_EQ(child_env.count("QUERY_STRING"), 0u);
    EXPECT_EQ(child_env["KX_KEEP_ME"], "kept");
}

TEST(OpenCommandArgv, FindsBareNamesOnPathAndFailsForMissingPrograms) {
    CommandStreamPtr echo = open_command_argv("echo", {"hi"});
    ASSERT_TRUE(echo);
    EXPECT_EQ(read_all(*echo), "hi\n");
    close_command(std::move(echo));
    EXPECT_FALSE(open_command_argv("/nonexistent/kx-no-such-tool", {}));
    EXPECT_FALSE(open_command_argv("kx-no-such-tool-on-path", {}));
}

TEST(OpenCommandArgv, ChildStandardErrorIsDiscarded) {
    ScopedTempDir dir;
    std::string tool = test_support::write_fake_tool(dir.path(), "tool", "echo secret-error >&2; echo out");
    testing::internal::CaptureStderr();
    CommandStreamPtr stream = open_command_argv(tool, {});
    ASSERT_TRUE(stream);
    std::string out = read_all(*stream);
    close_command(std::move(stream));
    EXPECT_EQ(out, "out\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("secret-error"), std::string::npos);
}

TEST(CommandStream, DropsCrBeforeLfOnlyInBothForms) {
    const std::string script = "printf 'a\\r\\nb\\rc\\r\\r\\n\\r'";
    ScopedTempDir dir;
    std::string tool = test_support::write_fake_tool(dir.path(), "tool", script);
    for (std::size_t chunk : {1u, 2u, 3u, 4096u}) {
        CommandStreamPtr argv_form = open_command_argv(tool, {});
        ASSERT_TRUE(argv_form);
        EXPECT_EQ(read_all(*argv_form, chunk), "a\nb\rc\r\n\r") << chunk;
        close_command(std::move(argv_form));
    }
    CommandStreamPtr text_form = open_command_text(script);
    ASSERT_TRUE(text_form);
    EXPECT_EQ(read_all(*text_form), "a\nb\rc\r\n\r");
    close_command(std::move(text_form));
}

TEST(CommandStream, CrLfSplitAcrossPipeWritesIsStillJoined) {
    CommandStreamPtr stream = open_command_text("printf 'x\\r'; sleep 0.2; printf '\\ny\\r\\n'");
    ASSERT_TRUE(stream);
    EXPECT_EQ(read_all(*stream), "x\ny\n");
    close_command(std::move(stream));
}

TEST(CommandStream, ReadsLinesAndLargeOutput) {
    CommandStreamPtr stream = open_command_text("printf 'first\\r\\nsecond\\n'");
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->read_line(1023), "first");
    EXPECT_EQ(stream->read_line(3), "sec");
    EXPECT_EQ(stream->read_line(1023), "ond");
    EXPECT_FALSE(stream->read_line(1023));
    close_command(std::move(stream));

    CommandStreamPtr big = open_command_text("head -c 1000000 /dev/zero | tr '\\0' 'x'");
    ASSERT_TRUE(big);
    EXPECT_EQ(read_all(*big, 65536), std::string(1000000, 'x'));
    close_command(std::move(big));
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

}  // namespace
