#include "metrics_flow.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

struct NodeFileCase {
    const char* name;
    std::string merged;
    std::string node;
    std::optional<std::string> url;  // nothing: the next source is asked
};

TEST(NodeFileUrl, MatchesByIdBeforeName) {
    const std::vector<NodeFileCase> cases = {
        {"id match", R"([{"id":"gpu","url":"u1"}])", "gpu", "u1"},
        {"id wins over an earlier name", R"([{"name":"gpu","url":"u1"},{"id":"gpu","url":"u2"}])", "gpu", "u2"},
        {"name match", R"([{"id":"a","name":"gpu","url":"u1"}])", "gpu", "u1"},
        {"first of several matches", R"([{"id":"gpu","url":"u1"},{"id":"gpu","url":"u2"}])", "gpu", "u1"},
        {"first member of a name counts", R"([{"id":"x","id":"gpu","url":"u1"}])", "gpu", std::nullopt},
        {"match without url ends the search", R"([{"id":"gpu"},{"name":"gpu","url":"u2"}])", "gpu", ""},
        {"url of another type", R"([{"id":"gpu","url":5}])", "gpu", ""},
        {"numeric id never matches", R"([{"id":7,"url":"u1"}])", "7", std::nullopt},
        {"case matters", R"([{"id":"GPU","url":"u1"}])", "gpu", std::nullopt},
        {"elements that are no objects are skipped", R"([1,"gpu",["gpu"],{"id":"gpu","url":"u1"}])", "gpu", "u1"},
        {"root is no array", R"({"id":"gpu","url":"u1"})", "gpu", std::nullopt},
        {"no JSON", R"([{"id":"gpu","url":"u1"},])", "gpu", std::nullopt},
    };
    for (const NodeFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(node_file_url(c.merged, c.node), c.url);
    }
}

TEST(FirstNodeFileUrl, LooksOnlyAtTheFirstEntry) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"([{"url":"u1"},{"url":"u2"}])", "u1"},
        {R"([{"id":"a"},{"url":"u2"}])", ""},
        {R"(["u1",{"url":"u2"}])", ""},
        {R"([])", ""},
        {R"({"url":"u1"})", ""},
        {R"([{"url":"u1"})", ""},
    };
    for (const auto& [merged, url] : cases) {
        EXPECT_EQ(first_node_file_url(merged), url) << merged;
    }
}

TEST(HostbookGetUrl, TrustsOnlyAnOkAnswer) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"({"ok":true,"server":{"url":"u1"}})", "u1"},
        {R"({"ok":true,"url":"u1"})", "u1"},
        {R"({"ok":true,"server":{"url":"u1"},"url":"u2"})", "u1"},
        {R"({"ok":true,"server":"s","url":"u2"})", ""},
        {R"({"ok":true,"server":{"name":"s"},"url":"u2"})", ""},
        {R"({"ok":true,"server":{"url":""}})", ""},
        {R"({"ok":true})", ""},
        {R"({"ok":false,"url":"u1"})", std::nullopt},
        {R"({"ok":1,"url":"u1"})", std::nullopt},
        {R"({"ok":"true","url":"u1"})", std::nullopt},
        {R"({"url":"u1"})", std::nullopt},
        {R"([{"ok":true,"url":"u1"}])", std::nullopt},
        {"", std::nullopt},
        {R"({"ok":true,"url":"u1")", std::nullopt},
    };
    for (const auto& [answer, url] : cases) {
        EXPECT_EQ(hostbook_get_url(answer), url) << answer;
    }
}

struct MeshCase {
    const char* name;
    std::string nodes;
    std::string node;
    std::string url;
};

TEST(MeshNodeUrl, BuildsTheHubPathOfTheMatchedNode) {
    const std::vector<MeshCase> cases = {
        {"id match", R"({"nodes":[{"id":"n1"}]})", "n1", "http://hub/node/n1"},
        {"name match with an id", R"({"nodes":[{"id":"n1","name":"gpu"}]})", "gpu", "http://hub/node/n1"},
        {"name match without an id", R"({"nodes":[{"name":"gpu"}]})", "gpu", "http://hub/node/gpu"},
        {"name match with a numeric id", R"({"nodes":[{"id":3,"name":"gpu"}]})", "gpu", "http://hub/node/gpu"},
        {"id wins over an earlier name", R"({"nodes":[{"id":"a","name":"n1"},{"id":"n1"}]})", "n1", "http://hub/node/n1"},
        {"no match", R"({"nodes":[{"id":"n1"}]})", "n2", ""},
        {"default node is the first", R"({"nodes":[{"id":"n1"},{"id":"n2"}]})", "", "http://hub/node/n1"},
        {"default node without an id", R"({"nodes":[{"name":"a"},{"id":"n2"}]})", "", "http://hub/node/"},
        {"default node that is no object", R"({"nodes":["n1"]})", "", "http://hub/node/"},
        {"no nodes", R"({"nodes":[]})", "", ""},
        {"nodes of another type", R"({"nodes":{"id":"n1"}})", "n1", ""},
        {"first nodes member counts", R"({"nodes":5,"nodes":[{"id":"n1"}]})", "n1", ""},
        {"root is no object", R"([{"id":"n1"}])", "n1", ""},
        {"no JSON", "<html>", "", ""},
        {"id with a query and a fragment", R"({"nodes":[{"id":"a?b#c","name":"gpu"}]})", "gpu", "http://hub/node/a%3Fb%23c"},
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

class RequestValuesTest : public ::testing::Test {
protected:
    void SetUp() override { test_support::scrub_program_environment(env_); }
    test_support::ScopedEnv env_;
};

TEST_F(RequestValuesTest, ReadsEachParameterCutToItsCapacity) {
    env_.set("KXQ_QS_IS_RAW", "1");
    env_.set("QUERY_STRING", "session=s1&node=gpu&pwd=p%20w&url=" + std::string(700, 'u') + "&fresh=123456789");
    const MetricsRequest request = read_metrics_request();
    EXPECT_EQ(request.id, "s1");
    EXPECT_EQ(request.node, "gpu");
    EXPECT_EQ(request.pwd, "p w");
    EXPECT_EQ(request.url, std::string(599, 'u'));
    EXPECT_EQ(request.fresh, "1234567");

    env_.set("QUERY_STRING", "session=s1&id=" + std::string(300, 'i'));
    EXPECT_EQ(read_metrics_request().id, std::string(255, 'i'));
}

TEST_F(RequestValuesTest, WithoutAQueryEveryValueIsEmpty) {
    const MetricsRequest request = read_metrics_request();
    EXPECT_EQ(request.id + request.node + request.pwd + request.url + request.fresh, "");
}

TEST_F(RequestValuesTest, UserIsXUserIdElseTheSingleUser) {
    EXPECT_EQ(request_user(), "");
    env_.set("BOT_SINGLE_USER", "solo");
    EXPECT_EQ(request_user(), "solo");
    env_.set("X_USER_ID", "");
    EXPECT_EQ(request_user(), "solo");
    env_.set("X_USER_ID", "u7");
    EXPECT_EQ(request_user(), "u7");
}

}  // namespace
