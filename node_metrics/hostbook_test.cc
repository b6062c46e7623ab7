/*
 * Checks how hostbook answers become a url, a final miss or a request to ask the next source. The
 * parsing tests pass JSON text straight to the functions and start no tool; answer_text turns each
 * SourceAnswer into a short string for comparison. The last test puts a fake tool in place and
 * counts its runs.
 */
#include "hostbook.h"

#include <gtest/gtest.h>

#include "source_answer_test_support.h"
#include "test_support.h"

namespace {

TEST(FirstServerUrl, ReadsOnlyTheFirstServer) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"({"servers":[{"url":"u1"},{"url":"u2"}]})", "u1"},
        {R"({"servers":[{"url":"u1","url":"u2"}]})", "u1"},
        {R"({"servers":[{"name":"a"},{"url":"u2"}]})", std::nullopt},
        {R"({"servers":[{"url":""}]})", std::nullopt},
        {R"({"servers":[{"url":7}]})", std::nullopt},
        {R"({"servers":[]})", std::nullopt},
        {R"({"servers":{}})", std::nullopt},
        {R"({"servers":["u1"]})", std::nullopt},
        {R"([{"url":"u1"}])", std::nullopt},
        {R"({"servers":[{"url":"u1"}])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [answer, url] : cases) {
        EXPECT_EQ(first_server_url(answer), url) << answer;
    }
}

// Only the JSON literal true opens the answer: 1 and "true" lead to ask next. After that a missing
// url is a final miss, and a `server` member, even the string "s", keeps the top-level "u2" from
// being used.
TEST(HostbookGetUrl, TrustsOnlyAnOkAnswer) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"ok":true,"server":{"url":"u1"}})", "found u1"},
        {R"({"ok":true,"url":"u1"})", "found u1"},
        {R"({"ok":true,"server":{"url":"u1"},"url":"u2"})", "found u1"},
        {R"({"ok":true,"server":"s","url":"u2"})", "final miss"},
        {R"({"ok":true,"server":{"name":"s"},"url":"u2"})", "final miss"},
        {R"({"ok":true,"server":{"url":""}})", "final miss"},
        {R"({"ok":true})", "final miss"},
        {R"({"ok":false,"url":"u1"})", "ask next"},
        {R"({"ok":1,"url":"u1"})", "ask next"},
        {R"({"ok":"true","url":"u1"})", "ask next"},
        {R"({"url":"u1"})", "ask next"},
        {R"([{"ok":true,"url":"u1"}])", "ask next"},
        {"", "ask next"},
        {R"({"ok":true,"url":"u1")", "ask next"},
    };
    for (const auto& [answer, expected] : cases) {
        EXPECT_EQ(answer_text(hostbook_get_url(answer)), expected) << answer;
    }
}

TEST(AskHostbook, RunsNothingWithoutAUser) {
    test_support::ScopedTempDir dir;
    test_support::ScopedEnv env;
    test_support::scrub_program_environment(env);
    // The fake prints a usable server list, so a `hostbook list` run for the empty user would give
    // "found u" instead of "ask next".
    env.set("HOSTBOOK_BIN",
            test_support::write_fake_tool(dir.path(), "hostbook", R"(echo '{"servers":[{"url":"u"}]}')"));
    EXPECT_EQ(answer_text(ask_hostbook_list("")), "ask next");
    EXPECT_EQ(answer_text(ask_hostbook_get("", "gpu")), "ask next");
    EXPECT_EQ(test_support::fake_tool_runs(dir.path(), "hostbook"), 0);
}

}  // namespace
