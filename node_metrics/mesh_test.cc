/*
 * Checks how the mesh hub's node list becomes a node's URL, first as plain text, then over HTTP,
 * then as the whole answer for a node. The text cases sit in a table and need no server. The
 * others run curl against a loopback server, which is given a status and body first and is asked
 * afterwards which requests reached it.
 */
#include "mesh.h"

#include <gtest/gtest.h>

#include "fixture_server.h"
#include "source_answer_test_support.h"
#include "test_support.h"

namespace {

using test_servers::FixtureServer;

struct MeshCase {
    const char* name;
    std::string nodes;
    std::string node;
    std::string url;
};

// A matched entry without a string id falls back to the requested name, so id 3 with name gpu
// gives /node/gpu. The default node has no requested name to fall back on, so its URL ends at
// /node/ with an empty segment.
TEST(MeshNodeUrl, BuildsTheHubPathOfTheMatchedNode) {
    const std::vector<MeshCase> cases = {
        {"id match", R"({"nodes":[{"id":"n1"}]})", "n1", "http://hub/node/n1"},
        {"name match with an id", R"({"nodes":[{"id":"n1","name":"gpu"}]})", "gpu", "http://hub/node/n1"},
        {"name match without an id", R"({"nodes":[{"name":"gpu"}]})", "gpu", "http://hub/node/gpu"},
        {"name match with a numeric id", R"({"nodes":[{"id":3,"name":"gpu"}]})", "gpu", "http://hub/node/gpu"},
        {"id wins over an earlier name", R"({"nodes":[{"id":"a","name":"n1"},{"id":"n1"}]})", "n1",
         "http://hub/node/n1"},
        {"no match", R"({"nodes":[{"id":"n1"}]})", "n2", ""},
        {"default node is the first", R"({"nodes":[{"id":"n1"},{"id":"n2"}]})", "", "http://hub/node/n1"},
        {"default node without an id", R"({"nodes":[{"name":"a"},{"id":"n2"}]})", "", "http://hub/node/"},
        {"default node that is no object", R"({"nodes":["n1"]})", "", "http://hub/node/"},
        {"no nodes", R"({"nodes":[]})", "", ""},
        {"nodes of another type", R"({"nodes":{"id":"n1"}})", "n1", ""},
        {"first nodes member counts", R"({"nodes":5,"nodes":[{"id":"n1"}]})", "n1", ""},
        {"root is no object", R"([{"id":"n1"}])", "n1", ""},
        {"no JSON", "<html>", "", ""},
        {"id with a query and a fragment", R"({"nodes":[{"id":"a?b#c","name":"gpu"}]})", "gpu",
         "http://hub/node/a%3Fb%23c"},
        {"id with a slash", R"({"nodes":[{"id":"../x","name":"gpu"}]})", "gpu", "http://hub/node/..%2Fx"},
        {"id that is a dot step", R"({"nodes":[{"id":"..","name":"gpu"}]})", "gpu", "http://hub/node/%2E%2E"},
        {"id that is one dot", R"({"nodes":[{"id":".","name":"gpu"}]})", "gpu", "http://hub/node/%2E"},
        {"requested node as the id", R"({"nodes":[{"name":"a b"}]})", "a b", "http://hub/node/a%20b"},
    };
    for (const MeshCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mesh_node_url("http://hub", c.nodes, c.node), c.url);
    }
}

// The mesh hub's node list, fetched with the real curl from a loopback hub.
class FetchMeshNodesTest : public ::testing::Test {
protected:
    // A token or hub address left in the environment that started the tests would otherwise change
    // what is sent.
    void SetUp() override { test_support::scrub_program_environment(env_); }

    test_support::ScopedEnv env_;
    FixtureServer hub_;
};

// The token comes in as a cookie and must leave as one Bearer header; comparing the whole list
// also catches a doubled header.
TEST_F(FetchMeshNodesTest, ReturnsTheHubsBodyAndSendsTheCallersToken) {
    hub_.set_nodes_answer(200, R"({"nodes":[{"id":"n1"}]})");
    env_.set("HTTP_COOKIE", "kx_token=t.o.k");
    EXPECT_EQ(fetch_mesh_nodes(hub_.url()), R"({"nodes":[{"id":"n1"}]})");
    const std::vector<test_servers::RecordedRequest> requests = hub_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/mesh/nodes");
    EXPECT_EQ(requests[0].header_values("Authorization"), std::vector<std::string>{"Bearer t.o.k"});
}

TEST_F(FetchMeshNodesTest, SendsNoAuthorizationWithoutAToken) {
    hub_.set_nodes_answer(200, "{}");
    env_.set("HTTP_AUTHORIZATION", "Bearer notatoken");
    EXPECT_EQ(fetch_mesh_nodes(hub_.url()), "{}");
    ASSERT_EQ(hub_.requests().size(), 1u);
    EXPECT_TRUE(hub_.requests()[0].header_values("Authorization").empty());
}

// Two separate paths give nothing: curl fails on status 500 although the body is a usable list,
// and an empty body is turned away after a successful fetch.
TEST_F(FetchMeshNodesTest, GivesNothingForAnErrorStatusOrAnEmptyBody) {
    hub_.set_nodes_answer(500, R"({"nodes":[]})");
    EXPECT_FALSE(fetch_mesh_nodes(hub_.url()));
    hub_.set_nodes_answer(200, "");
    EXPECT_FALSE(fetch_mesh_nodes(hub_.url()));
}

TEST_F(FetchMeshNodesTest, KeepsATrailingSlashOfTheHubAddress) {
    EXPECT_FALSE(fetch_mesh_nodes(hub_.url() + "/"));  // the hub knows no "//mesh/nodes"
    ASSERT_EQ(hub_.requests().size(), 1u);
    EXPECT_EQ(hub_.requests()[0].path, "//mesh/nodes");
}

TEST_F(FetchMeshNodesTest, CutsAnAnswerOfFourMebibytesOrMore) {
    std::string body(5 * 1024 * 1024, 'x');
    // Letters set at every 97th byte make the body uneven, so a piece lost in the middle breaks
    // the prefix comparison below.
    for (std::size_t i = 0; i < body.size(); i += 97) {
        body[i] = static_cast<char>('a' + i % 26);
    }
    hub_.set_nodes_answer(200, body);
    const std::optional<std::string> nodes = fetch_mesh_nodes(hub_.url());
    ASSERT_TRUE(nodes);
    EXPECT_LT(nodes->size(), 4194304u);
    // Only whole pieces are kept: 1023 full ones give 4190208 bytes, and one more would leave no
    // room for the terminator. The margin of two pieces puts the lower bound at 4186112.
    EXPECT_GT(nodes->size(), 4194304u - 2 * 4096);
    EXPECT_EQ(*nodes, body.substr(0, nodes->size()));
}

TEST_F(FetchMeshNodesTest, EveryMissOfTheHubIsFinal) {
    hub_.set_nodes_answer(200, R"({"nodes":[{"id":"n1"}]})");
    env_.set("BOT_MESH_HUB", hub_.url());
    EXPECT_EQ(answer_text(ask_mesh_hub("n1")), "found " + hub_.url() + "/node/n1");
    EXPECT_EQ(answer_text(ask_mesh_hub("n2")), "final miss");
    hub_.set_nodes_answer(500, "");
    EXPECT_EQ(answer_text(ask_mesh_hub("n1")), "final miss");
    // Requests add up within a test, so the count is taken here to show that the addresses in the
    // loop add none.
    const std::size_t asked = hub_.requests().size();
    for (const char* hub : {"", "http://h/?x", "ftp://h"}) {
        env_.set("BOT_MESH_HUB", hub);
        EXPECT_EQ(answer_text(ask_mesh_hub("n1")), "final miss") << hub;
    }
    EXPECT_EQ(hub_.requests().size(), asked) << "no list is fetched without a valid hub address";
}

}  // namespace
