// node-metrics --fastcgi as a web server meets it: the built program serving a unix socket in a
// temporary folder, asked through the test FastCGI client, against the loopback node of the
// black-box suite; every answer must be the bytes of the CGI run of the same request.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>

#include "expected_answers.h"
#include "fastcgi_client.h"
#include "fixture_server.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test_servers::FixtureServer;
using test_support::CgiEnv;

class NodeMetricsResidentTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ =
            std::make_unique<test_support::CgiProcess>(test_support::program_path("node-metrics"), CgiEnv{},
                                                       dir_.path(), std::vector<std::string>{"--fastcgi", address_});
    }

    // The CGI run's output of `env` (PATH added as run_cgi adds it).
    std::string cgi_answer(CgiEnv env) {
        env.emplace_back("PATH", std::getenv("PATH"));
        const test_support::CgiResult result =
            test_support::run_cgi(test_support::program_path("node-metrics"), env, dir_.path());
        EXPECT_EQ(result.exit_status, 0);
        return result.out;
    }

    // The resident server's answer to the request `env`, once complete.
    std::string resident_answer(CgiEnv env) {
        env.emplace_back("PATH", std::getenv("PATH"));
        const std::optional<test_support::FastcgiAnswer> answer = test_support::fastcgi_request(address_, env, 20s);
        if (!answer) {
            ADD_FAILURE() << "no connection to " << address_;
            return {};
        }
        EXPECT_TRUE(answer->out_ended);
        EXPECT_EQ(answer->app_status, 0u);
        EXPECT_EQ(answer->protocol_status, fastcgi::ProtocolStatus::request_complete);
        return answer->out;
    }

    test_support::ScopedTempDir dir_;
    const std::string socket_path_ = dir_ / "node-metrics.sock";
    const std::string address_ = "unix:" + socket_path_;
    FixtureServer node_;
    std::unique_ptr<test_support::CgiProcess> server_;
};

TEST_F(NodeMetricsResidentTest, AnswersEachRequestWithTheBytesOfItsCgiRun) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        CgiEnv env;
    };
    const std::vector<Case> cases = {
        {"relayed body", 200, "{\"tokens\":5}", {{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", node_.url()}}},
        {"node error",
         404,
         "{\"error\":\"no such session\"}",
         {{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", node_.url()}}},
        {"body of many records",
         200,
         std::string(200000, 'm'),
         {{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", node_.url()}}},
        {"no source knows the node", 200, "{}", {{"QUERY_STRING", "id=s1"}}},
        {"malformed url", 200, "{}", {{"QUERY_STRING", "id=s1&url=http://x\r\n"}, {"BOT_API_URL", node_.url()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node_.set_metrics_answer(c.status, c.body);
        const std::string expected = cgi_answer(c.env);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(resident_answer(c.env), expected);
    }
}

// Settings come from each request: a second request naming another hostbook tool runs that one.
TEST_F(NodeMetricsResidentTest, ReadsEverySettingFromItsOwnRequest) {
    node_.set_metrics_answer(200, "ok");
    for (const std::string name : {"first", "second"}) {
        SCOPED_TRACE(name);
        const std::string tool = test_support::write_fake_tool(
            dir_.path(), name, "echo '{\"servers\":[{\"url\":\"" + node_.url() + "/" + name + "\"}]}'");
        const CgiEnv env = {{"QUERY_STRING", "id=s1"}, {"BOT_SINGLE_USER", "solo"}, {"HOSTBOOK_BIN", tool}};
        EXPECT_EQ(resident_answer(env), expected_answers::k_json_utf8_head + "ok\n");
        EXPECT_EQ(test_support::fake_tool_runs(dir_.path(), name), 1);
    }
}

TEST_F(NodeMetricsResidentTest, StopsWithinASecondOfSigtermAndRemovesItsSocket) {
    ASSERT_TRUE(test_support::FastcgiConnection::connect_within(address_, 20s));
    const auto asked = std::chrono::steady_clock::now();
    server_->send_signal(SIGTERM);
    EXPECT_EQ(server_->wait_exit(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_FALSE(test_support::file_exists(socket_path_));
    EXPECT_NE(server_->error_output().find("node-metrics: serving FastCGI on " + address_), std::string::npos);
}

}  // namespace
