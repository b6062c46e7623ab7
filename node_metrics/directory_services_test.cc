/*
 * Exercises token choice, hostbook answer parsing and the mesh hub fetch through their public
 * functions. The table tests feed in strings or environment variables and compare the returned
 * optional, where std::nullopt stands for a source that gave nothing. The hub tests point
 * BOT_MESH_HUB at a local server, then check both the returned body and the requests that server
 * recorded. Settings travel through the process environment, so the tests that read it scrub it
 * before setting their own values.
 */
#include "directory_services.h"

#include <gtest/gtest.h>

#include "fixture_server.h"
#include "test_support.h"

namespace {

using test_servers::FixtureServer;

TEST(LooksLikeToken, NeedsTwoDots) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false}, {"abc", false}, {"a.b", false}, {"a.b.c", true}, {"..", true}, {"a..", true}, {"x.y.z.w", true},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(looks_like_token(text), expected) << text;
    }
}

// An empty optional leaves the variable unset, which is not the same as setting it to an empty
// string; in `token` it means that no token is expected.
struct TokenCase {
    const char* name;
    std::optional<std::string> authorization;
    std::optional<std::string> cookie;
    std::optional<std::string> token;
};

TEST(CallerToken, TakesABearerTokenElseTheTokenCookie) {
    // 4 + 9000 = 9004 bytes with both dots in front, so the value keeps its token shape after the
    // cut to 8191 bytes. The case with its dots behind 8190 letters keeps only one of the two and
    // is refused, since the shape is judged on the cut value.
    const std::string long_value = "a.b." + std::string(9000, 'c');
    const std::vector<TokenCase> cases = {
        {"bearer header", "Bearer a.b.c", std::nullopt, "a.b.c"},
        {"scheme in any case, spaces around it", "  bEaReR   a.b.c  ", std::nullopt, "a.b.c  "},
        {"bearer header wins over the cookie", "Bearer a.b.c", "kx_token=d.e.f", "a.b.c"},
        {"bearer value without the shape", "Bearer abc", "kx_token=x.y.z", "x.y.z"},
        {"tab after the scheme", "Bearer\ta.b.c", "kx_token=x.y.z", "x.y.z"},
        {"other scheme", "Basic a.b.c", std::nullopt, std::nullopt},
        {"no headers", std::nullopt, std::nullopt, std::nullopt},
        {"cookie alone", std::nullopt, "kx_token=a.b.c", "a.b.c"},
        {"longer cookie name passed over", std::nullopt, "xkx_token=a.b.c; kx_token=d.e.f", "d.e.f"},
        {"cookie right after a semicolon", std::nullopt, "a=1;kx_token=d.e.f", "d.e.f"},
        {"space before the semicolon stays", std::nullopt, "kx_token=a.b.c ;x=1", "a.b.c "},
        {"empty cookie value", std::nullopt, "kx_token=;x=a.b.c", std::nullopt},
        {"cookie name in capitals", std::nullopt, "KX_TOKEN=a.b.c", std::nullopt},
        {"one dot only", std::nullopt, "kx_token=a.b", std::nullopt},
        {"dots only beyond the cut", std::nullopt, "kx_token=" + std::string(8190, 'a') + ".b.c", std::nullopt},
        {"long cookie cut to 8191", std::nullopt, "kx_token=" + long_value, long_value.substr(0, 8191)},
        {"CR LF in a bearer token: the cookie instead", "Bearer a.b.c\r\nX-Injected: 1", "kx_token=d.e.f", "d.e.f"},
        {"CR LF in a bearer token, no cookie", "Bearer a.b.c\r\nX-Injected: 1", std::nullopt, std::nullopt},
        {"line feed in a cookie token", std::nullopt, "kx_token=a.b.c\nX: 1", std::nullopt},
        {"carriage return in a cookie token", std::nullopt, "kx_token=a.b\r.c", std::nullopt},
        {"tab in a bearer token", "Bearer a.b\t.c", std::nullopt, std::nullopt},
        {"DEL in a cookie token", std::nullopt, "kx_token=a.b.c\x7f", std::nullopt},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew in each round, so that a header set for one case does not reach a case that
        // expects it to be absent.
        test_support::ScopedEnv env;
        test_support::scrub_program_environment(env);
        if (c.authorization) {
            env.set("HTTP_AUTHORIZATION", *c.authorization);
        }
        if (c.cookie) {
            env.set("HTTP_COOKIE", *c.cookie);
        }
        EXPECT_EQ(caller_token(), c.token);
    }
}

// With two url keys in one object the first wins. A url that is a number, a `servers` that is no
// array, an array at the top and a missing closing brace all end in nothing.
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

TEST(HostbookFirstServerUrl, RunsNothingWithoutAUser) {
    test_support::ScopedTempDir dir;
    test_support::ScopedEnv env;
    test_support::scrub_program_environment(env);
    // The fake tool would print a usable url, so a run despite the empty user would show both in
    // the result and in the run count.
    env.set("HOSTBOOK_BIN", test_support::write_fake_tool(dir.path(), "hostbook", R"(echo '{"servers":[{"url":"u"}]}')"));
    EXPECT_FALSE(hostbook_first_server_url(""));
    EXPECT_EQ(test_support::fake_tool_runs(dir.path(), "hostbook"), 0);
}

// The mesh hub's node list, fetched with the real curl from a loopback hub.
class FetchMeshNodesTest : public ::testing::Test {
protected:
    void SetUp() override { test_support::scrub_program_environment(env_); }

    test_support::ScopedEnv env_;
    FixtureServer hub_;
};

TEST_F(FetchMeshNodesTest, ReturnsTheHubsBodyAndSendsTheCallersToken) {
    hub_.set_nodes_answer(200, R"({"nodes":[{"id":"n1"}]})");
    env_.set("BOT_MESH_HUB", hub_.url());
    env_.set("HTTP_COOKIE", "kx_token=t.o.k");
    EXPECT_EQ(fetch_mesh_nodes(), R"({"nodes":[{"id":"n1"}]})");
    const std::vector<test_servers::RecordedRequest> requests = hub_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/mesh/nodes");
    EXPECT_EQ(requests[0].header_values("Authorization"), std::vector<std::string>{"Bearer t.o.k"});
}

TEST_F(FetchMeshNodesTest, SendsNoAuthorizationWithoutAToken) {
    hub_.set_nodes_answer(200, "{}");
    env_.set("BOT_MESH_HUB", hub_.url());
    // No dots here and no cookie set: caller_token gives nothing, so curl gets neither -H @- nor
    // any header line on its standard input.
    env_.set("HTTP_AUTHORIZATION", "Bearer notatoken");
    EXPECT_EQ(fetch_mesh_nodes(), "{}");
    ASSERT_EQ(hub_.requests().size(), 1u);
    EXPECT_TRUE(hub_.requests()[0].header_values("Authorization").empty());
}

TEST_F(FetchMeshNodesTest, GivesNothingForAnErrorStatusOrAnEmptyBody) {
    env_.set("BOT_MESH_HUB", hub_.url());
    // With -f, curl gives no body for a status of 400 or more, so the JSON sent with the 500 does
    // not come back.
    hub_.set_nodes_answer(500, R"({"nodes":[]})");
    EXPECT_FALSE(fetch_mesh_nodes());
    hub_.set_nodes_answer(200, "");
    EXPECT_FALSE(fetch_mesh_nodes());
}

TEST_F(FetchMeshNodesTest, KeepsATrailingSlashOfTheHubAddress) {
    env_.set("BOT_MESH_HUB", hub_.url() + "/");
    EXPECT_FALSE(fetch_mesh_nodes());  // the hub knows no "//mesh/nodes"
    ASSERT_EQ(hub_.requests().size(), 1u);
    // The request did arrive, so the miss comes from the joined path: the setting's own "/"
    // followed by "/mesh/nodes".
    EXPECT_EQ(hub_.requests()[0].path, "//mesh/nodes");
}

TEST_F(FetchMeshNodesTest, CutsAnAnswerOfFourMebibytesOrMore) {
    // 5 MiB is past the limit of 4194304 bytes. 1024 full pieces of 4096 bytes would fill that
    // limit and leave no room for the terminator, so full pieces give at most 1023 * 4096 =
    // 4190208 bytes.
    std::string body(5 * 1024 * 1024, 'x');
    for (std::size_t i = 0; i < body.size(); i += 97) {
        // Letters at a step of 97 make the pieces differ, so one lost in the middle would break
        // the prefix comparison below. No byte is zero, which would end the node list early.
        body[i] = static_cast<char>('a' + i % 26);
    }
    hub_.set_nodes_answer(200, body);
    env_.set("BOT_MESH_HUB", hub_.url());
    const std::optional<std::string> nodes = fetch_mesh_nodes();
    ASSERT_TRUE(nodes);
    EXPECT_LT(nodes->size(), 4194304u);
    EXPECT_GT(nodes->size(), 4194304u - 2 * 4096);
    EXPECT_EQ(*nodes, body.substr(0, nodes->size()));
}

TEST(FetchMeshNodes, GivesNothingWithoutAHub) {
    test_support::ScopedEnv env;
    test_support::scrub_program_environment(env);
    env.set("BOT_MESH_HUB", "");
    EXPECT_FALSE(mesh_hub_setting());
    EXPECT_FALSE(fetch_mesh_nodes());
}

}  // namespace
