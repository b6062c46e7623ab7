/*
 * Starts small fake tools as real child processes and checks what comes back through a command
 * stream: the output bytes, the exit status, and the arguments and environment the tool saw. A
 * tool is a shell body written into a temporary folder, opened in the argument form or the text
 * form, and read to its end before the stream is finished or closed. The tool's record of its run
 * is looked at only after that. The two forms share their reading rules, so the line end cases go
 * through both.
 */
#include "command_runner.h"

#include <gtest/gtest.h>

#include "command_runner_test_support.h"
#include "test_support.h"

namespace {

using test_support::ScopedEnv;
using test_support::ScopedTempDir;

// A tool path as the programs put it into a command text: one double-quoted word, which both
// /bin/sh and cmd.exe (after translate_command_text) take as the program.
std::string as_command_word(const std::string& path) {
    // Nothing in the path is escaped, so it must not contain a double quote itself.
    return "\"" + path + "\"";
}

TEST(OpenCommandArgv, EachArgumentArrivesWhole) {
    ScopedTempDir dir;
    std::string tool = test_support::write_fake_tool(dir.path(), "tool", "echo done");
    // Were a shell to parse the arguments, this one would create the file that the last check
    // looks for.
    const std::string touch_pwned = "$(touch " + join_slash(dir.path(), "pwned") + ")";
    // The trailing backslash stands right before the empty argument: if it escaped a closing
    // quote, or if the empty one were dropped, the lists would differ.
    const std::vector<std::string> args = {
        "has spaces",  "double\"quote", "a&b", "100%", "^caret",    touch_pwned,
        "x; rm -rf /", "trailing\\",    "",    "-o",   "new\nline",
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
    // Not named in removed_env, so it shows that the child still inherits the rest.
    env.set("KX_KEEP_ME", "kept");
    std::string tool = test_support::write_fake_tool(dir.path(), "tool", "");
    CommandStreamPtr stream = open_command_argv(tool, {}, ChildWiring{.removed_env = {"REQUEST_METHOD", "QUERY_STRING"}});
    ASSERT_TRUE(stream);
    read_all(*stream);
    close_command(std::move(stream));
    auto child_env = test_support::fake_tool_env(dir.path(), "tool", 0);
    EXPECT_EQ(child_env.count("REQUEST_METHOD"), 0u);
    EXPECT_EQ(child_env.count("QUERY_STRING"), 0u);
    EXPECT_EQ(child_env["KX_KEEP_ME"], "kept");
}

TEST(OpenCommandArgv, ChildStandardErrorIsDiscarded) {
    ScopedTempDir dir;
    std::string tool = test_support::write_fake_tool(dir.path(), "tool", "echo secret-error >&2; echo out");
    // Capturing starts before the child does, so that an inherited standard error would land in
    // the captured text.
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
    // With a chunk of 1, CR and LF cannot arrive in the same read, so a CR has to be held back
    // until the next byte is known. The last CR has no next byte and must still be delivered.
    for (std::size_t chunk : {1u, 2u, 3u, 4096u}) {
        CommandStreamPtr argv_form = open_command_argv(tool, {});
        ASSERT_TRUE(argv_form);
        EXPECT_EQ(read_all(*argv_form, chunk), "a\nb\rc\r\n\r") << chunk;
        close_command(std::move(argv_form));
    }
    CommandStreamPtr text_form = open_command_text(as_command_word(tool));
    ASSERT_TRUE(text_form);
    EXPECT_EQ(read_all(*text_form), "a\nb\rc\r\n\r");
    close_command(std::move(text_form));
}

TEST(CommandStream, CrLfSplitAcrossPipeWritesIsStillJoined) {
    ScopedTempDir dir;
    std::string tool = test_support::write_fake_tool(dir.path(), "tool", "printf 'x\\r'; sleep 0.2; printf '\\ny\\r\\n'");
    CommandStreamPtr stream = open_command_text(as_command_word(tool));
    ASSERT_TRUE(stream);
    EXPECT_EQ(read_all(*stream), "x\ny\n");
    close_command(std::move(stream));
}

TEST(CommandStream, ReadsLinesAndLargeOutput) {
    ScopedTempDir dir;
    std::string lines = test_support::write_fake_tool(dir.path(), "lines", "printf 'first\\r\\nsecond\\n'");
    CommandStreamPtr stream = open_command_text(as_command_word(lines));
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->read_line(1023), "first");
    // The limit cuts "second" after three bytes, and the next call goes on with "ond", so a long
    // line is split without loss.
    EXPECT_EQ(stream->read_line(3), "sec");
    EXPECT_EQ(stream->read_line(1023), "ond");
    EXPECT_FALSE(stream->read_line(1023));
    close_command(std::move(stream));

    // A million bytes are more than a pipe usually holds, so the tool can finish only while its
    // output is being read.
    std::string big_tool = test_support::write_fake_tool(dir.path(), "big", "head -c 1000000 /dev/zero | tr '\\0' 'x'");
    CommandStreamPtr big = open_command_text(as_command_word(big_tool));
    ASSERT_TRUE(big);
    EXPECT_EQ(read_all(*big, 65536), std::string(1000000, 'x'));
    close_command(std::move(big));
}

}  // namespace
