// node-metrics as the web server runs it: a CGI process with a bare environment, the real curl
// against a loopback node and mesh hub (servers/fixture_server.py), and a fake hostbook tool.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_answers.h"
#include "explain_run.h"
#include "fixture_server.h"
#include "test_support.h"

namespace {

using test_servers::FixtureServer;
using test_servers::RecordedRequest;
using test_support::CgiEnv;

using namespace expected_answers;

// The answer as node-metrics writes it: an optional status line, the JSON content type, the body.
std::string answer(const std::string& status, const std::string& body) {
    // Without a status no Status line is written, which a CGI server takes as 200. For example,
    // answer("404", "{}\n") gives "Status: 404\r\n", then the shared head, then "{}\n"; the body's
    // final line feed is the caller's to supply.
    return (status.empty() ? std::string() : "Status: " + status + "\r\n") + k_json_utf8_head + body;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that holds `from` again is not
    // replaced a second time. `from` must not be empty, since an empty text matches at every
    // position and the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Requests for node metrics among `requests`, from index `first` on.
std::vector<RecordedRequest> metrics_requests(const std::vector<RecordedRequest>& requests, std::size_t first = 0) {
    // The server's record grows for as long as the server lives, so a test that makes several runs
    // notes the size beforehand and passes it as `first` to see only the newer requests.
    std::vector<RecordedRequest> found;
    for (std::size_t i = first; i < requests.size(); ++i) {
        // Matching the end of the path accepts a node under any prefix, such as /hub/node/gpu, and
        // leaves out the requests for the hub's node list.
        if (requests[i].path.ends_with("/sglang_metrics")) {
            found.push_back(requests[i]);
        }
    }
    return found;
}

// `dir` first on the search path, then the system's folders (';' between them on Windows).
std::string search_path_with(const std::string& dir) {
    // The folder comes first so that a fake curl in it hides the real one. The system's folders
    // must stay on the path because the fake tools are scripts that call programs such as cat.
    if (test_support::k_windows) {
        return dir + ";" + std::getenv("PATH");
    }
    return dir + ":/usr/bin:/bin";
}

// Googletest builds a new fixture object for each test, so every test starts with its own folder
// and its own server with no requests recorded. Within one test both are shared by all runs, which
// is why the tests with case tables count from a noted index.
class NodeMetricsTest : public ::testing::Test {
protected:
    // Runs node-metrics in the test's folder; every run ends with status 0 and nothing on stderr.
    std::string run(const CgiEnv& env) {
        // The limit of 25 seconds lies above the 1.5 seconds for the hub's node list plus the 20
        // for the metrics request that curl is given, so curl's own limits end a slow request
        // first.
        const test_support::CgiResult result = test_support::run_cgi(
            test_support::program_path("node-metrics"), env, dir_.path(), std::chrono::seconds(25));
        // Failures towards the node also end with status 0, as the answer itself carries the
        // error. EXPECT is used rather than ASSERT because ASSERT cannot return from a method that
        // returns a value.
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
        return result.out;
    }

    // The explain run of a request with `query` (its node and id; nullptr: neither) and `env`.
    test_support::Explained explain_query(const char* query, const CgiEnv& env) {
        std::string node;
        std::string id;
        // Cuts one pair off the front in each round. With "id=s&node=gpu" the first round drops 5
        // characters, the '&' included; the last pair has no '&' behind it, so std::min keeps the
        // cut within the 8 that remain. Values are not percent-decoded, so the queries given here
        // must be plain text.
        for (std::string_view rest = query != nullptr ? query : ""; !rest.empty();) {
            const std::string_view pair = rest.substr(0, rest.find('&'));
            rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
            if (pair.starts_with("node=")) {
                node = pair.substr(5);
            } else if (pair.starts_with("id=")) {
                id = pair.substr(3);
            }
        }
        // Both options are passed even when the query names no node or id; their values are then
        // empty strings.
        return test_support::run_explain(test_support::program_path("node-metrics"), {"--explain", node, "--id", id},
                                         env, dir_.path());
    }

    // The single request the node received; fails the test when there was not exactly one.
    RecordedRequest only_metrics_request() {
        const std::vector<RecordedRequest> requests = metrics_requests(server_.requests());
        // The empty record returned after the failure lets the calling test go on; its own
        // comparisons then fail as well instead of reading past the end of the list.
        if (requests.size() != 1) {
            ADD_FAILURE() << "the node received " << requests.size() << " metrics requests";
            return {};
        }
        return requests[0];
    }

    test_support::ScopedTempDir dir_;
    FixtureServer server_;
};

// An empty BOT_API_URL counts as no source, just like one that is not set.
TEST_F(NodeMetricsTest, AnswersNotFoundWhenNoSourceKnowsTheNode) {
    EXPECT_EQ(run({{"QUERY_STRING", "id=s1"}}), k_not_found);
    EXPECT_EQ(run({{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", ""}}), k_not_found);
}

TEST_F(NodeMetricsTest, RelaysTheNodesStatusAndBody) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string out;
    };
    const std::string large(100000, 'm');
    // The rows show three rules: a line feed is added only when the body does not end in one, a
    // carriage return before a line feed is dropped, and an empty body is replaced by a JSON
    // error. In the last case a 200 turns into 502, while an error status such as 500 is kept.
    const std::vector<Case> cases = {
        {"json body", 200, "{\"tokens\":5}", answer("", "{\"tokens\":5}\n")},
        {"body ending in a line feed", 200, "{}\n", answer("", "{}\n")},
        {"node error", 404, "{\"error\":\"no such session\"}", answer("404", "{\"error\":\"no such session\"}\n")},
        {"html error page", 503, "<html><body>down</body></html>", answer("503", "<html><body>down</body></html>\n")},
        {"carriage returns before line feeds dropped", 200, "a\r\nb\r\n", answer("", "a\nb\n")},
        {"body larger than the first buffer", 200, large, answer("", large + "\n")},
        {"empty body", 200, "", answer("502 Bad Gateway", "{\"error\":\"empty response\"}\n")},
        {"empty body with an error status", 500, "", answer("500", "{\"error\":\"empty response\"}\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.set_metrics_answer(c.status, c.body);
        EXPECT_EQ(run({{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", server_.url()}}), c.out);
    }
}

// A status outside 200 to 599 cannot be a web server's status (a 1xx would turn the client's
// connection into a tunnel behind a proxy that passes upgrades): it is never relayed.
TEST_F(NodeMetricsTest, RelaysOnlyStatusesFrom200To599) {
    struct Case {
        const char* code;
        std::string out;
    };
    // Expected for every refused code. The node's body is dropped along with its status, although
    // the fake curl prints the same body in all rows.
    const std::string upstream_failed = answer("502 Bad Gateway", "{\"error\":\"upstream failed\"}\n");
    const std::vector<Case> cases = {
        {"101", upstream_failed},
        {"199", upstream_failed},
        {"600", upstream_failed},
        {"999", upstream_failed},
        {"200", answer("", "{\"a\":1}\n")},
        {"204", answer("204", "{\"a\":1}\n")},
        {"599", answer("599", "{\"a\":1}\n")},
    };
    const std::string bin = dir_ / "bin";
    test_support::make_dirs(bin);
    // curl as it reports a node's status line: the body, then the marker and the code.
    test_support::write_fake_tool(bin, "curl", "printf '{\"a\":1}\\nKXHTTPSTATUS:%s' \"$(cat " + (dir_ / "code") + ")\"");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        test_support::write_file(dir_ / "code", c.code);
        EXPECT_EQ(run({{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", "http://node"}, {"PATH", search_path_with(bin)}}),
                  c.out);
    }
}

// Both failures give 502, but the body tells them apart: a curl that ran without getting an answer
// leads to "empty response", a curl that could not be run to "upstream failed".
TEST_F(NodeMetricsTest, AnswersBadGatewayWhenNoHttpAnswerComes) {
    // Port 1 on the loopback: nobody listens, curl reports code 000.
    EXPECT_EQ(run({{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", "http://127.0.0.1:1"}}),
              answer("502 Bad Gateway", "{\"error\":\"empty response\"}\n"));
    // No curl on the search path at all.
    EXPECT_EQ(run({{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", server_.url()}, {"PATH", dir_.path()}}),
              answer("502 Bad Gateway", "{\"error\":\"upstream failed\"}\n"));
}

TEST_F(NodeMetricsTest, PassesTheRequestValuesToTheNode) {
    server_.set_metrics_answer(200, "{}");
    // QUERY_STRING is already decoded here, so the '&' inside the session value looks like a
    // separator and would cut the value to "a b". The expected query holds the whole value, which
    // is only possible when it is taken from REQUEST_URI.
    run({{"REQUEST_URI", "/cgi-bin/node-metrics?session=a%20b%26c%23d%25e%22f%27g&url=http://10.0.0.7:30000&fresh=1"},
         {"QUERY_STRING", "session=a b&c#d%e\"f'g&url=http://10.0.0.7:30000&fresh=1"},
         {"BOT_API_URL", server_.url() + "/"}});
    const RecordedRequest request = only_metrics_request();
    // The slash at the end of BOT_API_URL is kept, hence two slashes in the path.
    EXPECT_EQ(request.path, "//sglang_metrics");
    // The session parameter goes out under the name id with its special characters encoded again,
    // while the url keeps its ':' and '/' as they are.
    EXPECT_EQ(request.query, "id=a%20b%26c%23d%25e%22f%27g&url=http://10.0.0.7:30000&fresh=1");
}

TEST_F(NodeMetricsTest, RefusesMalformedUrlsWithoutCallingTheNode) {
    // The encoded forms matter because the check sees the decoded value: "%26" becomes '&', and
    // "%2541" becomes "%41", which still holds a percent sign. KXQ_QS_IS_RAW tells node-metrics
    // that the query string is still encoded.
    for (const char* url : {"ftp://h", "HTTP://h", "h:80", "http://h/?a", "http://h/a%26b", "http://h/%2541",
                            "http://u@h", "http://h/a+b", "http://h/%C3%A9"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(run({{"QUERY_STRING", std::string("id=s1&url=") + url}, {"KXQ_QS_IS_RAW", "1"},
                       {"BOT_API_URL", server_.url()}}),
                  k_invalid_url);
    }
    // The whole record is checked at once, since no url in this test may lead to a request.
    EXPECT_TRUE(metrics_requests(server_.requests()).empty());
    // Without any source the node is unknown before the url is looked at.
    EXPECT_EQ(run({{"QUERY_STRING", "id=s1&url=ftp://h"}}), k_not_found);
}

// The password in the query wins over the one in the header and is sent in both header forms. No
// hub is set, so the token in the cookie must not reach this node. Comparing whole lists also
// proves that each header is sent exactly once.
TEST_F(NodeMetricsTest, SendsThePasswordToAPlainNode) {
    server_.set_metrics_answer(200, "{}");
    run({{"QUERY_STRING", "id=s1&pwd=p1"}, {"HTTP_X_BOT_PASSWORD", "h1"}, {"HTTP_COOKIE", "kx_token=t.o.k"},
         {"BOT_API_URL", server_.url()}});
    const RecordedRequest request = only_metrics_request();
    EXPECT_EQ(request.header_values("X-Bot-Password"), std::vector<std::string>{"p1"});
    EXPECT_EQ(request.header_values("Authorization"), std::vector<std::string>{"Bearer p1"});
}

// The node counts as a hub node because its URL lies under BOT_MESH_HUB. The token is picked out
// from among other cookies and sent as the bearer value; no password was given, so no password
// header may appear.
TEST_F(NodeMetricsTest, SendsTheCallersTokenToAHubNode) {
    server_.set_metrics_answer(200, "{}");
    run({{"QUERY_STRING", "id=s1"}, {"HTTP_COOKIE", "theme=dark; kx_token=t.o.k"}, {"BOT_MESH_HUB", server_.url()},
         {"BOT_API_URL", server_.url() + "/node/n1"}});
    const RecordedRequest request = only_metrics_request();
    EXPECT_EQ(request.path, "/node/n1/sglang_metrics");
    EXPECT_TRUE(request.header_values("X-Bot-Password").empty());
    EXPECT_EQ(request.header_values("Authorization"), std::vector<std::string>{"Bearer t.o.k"});
}

TEST_F(NodeMetricsTest, NeverBuildsAHeaderFromAValueWithControlBytes) {
    struct Case {
        const char* name;
        CgiEnv env;
    };
    // A value with a control byte is dropped as a whole, not cut at the byte, and the request
    // still goes out without that header. The query rows carry the bytes encoded and need
    // KXQ_QS_IS_RAW to have them decoded; the header and cookie rows hold them directly.
    const std::vector<Case> cases = {
        {"pwd with CR LF", {{"QUERY_STRING", "id=s1&pwd=a%0D%0AX-Injected:%201"}, {"KXQ_QS_IS_RAW", "1"}}},
        {"pwd with CR", {{"QUERY_STRING", "id=s1&pwd=a%0DX-Injected:%201"}, {"KXQ_QS_IS_RAW", "1"}}},
        {"pwd with LF", {{"QUERY_STRING", "id=s1&pwd=a%0AX-Injected:%201"}, {"KXQ_QS_IS_RAW", "1"}}},
        {"pwd with a tab", {{"QUERY_STRING", "id=s1&pwd=a%09b"}, {"KXQ_QS_IS_RAW", "1"}}},
        {"password header with CR LF", {{"QUERY_STRING", "id=s1"}, {"HTTP_X_BOT_PASSWORD", "a\r\nX-Injected: 1"}}},
        {"token with CR LF", {{"QUERY_STRING", "id=s1"}, {"HTTP_AUTHORIZATION", "Bearer a.b.c\r\nX-Injected: 1"}}},
        {"cookie token with LF", {{"QUERY_STRING", "id=s1"}, {"HTTP_COOKIE", "kx_token=a.b.c\nX-Injected: 1"}}},
    };
    server_.set_metrics_answer(200, "{}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CgiEnv env = c.env;
        // A hub node can be sent both a password and a token, so one setup covers the rows of both
        // kinds.
        env.emplace_back("BOT_MESH_HUB", server_.url());
        env.emplace_back("BOT_API_URL", server_.url() + "/node/n1");
        const std::size_t before = server_.requests().size();
        EXPECT_EQ(run(env), answer("", "{}\n"));
        const std::vector<RecordedRequest> requests = metrics_requests(server_.requests(), before);
        // ASSERT stops here when the count is wrong, as the lines below read the first element.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(requests[0].header_values("X-Bot-Password").empty());
        EXPECT_TRUE(requests[0].header_values("Authorization").empty());
        EXPECT_TRUE(requests[0].header_values("X-Injected").empty());
    }
}

// One row of the resolution order: which settings exist, and where the request ends up.
// "{server}" in a text stands for the loopback server's address; its hub lives under /hub.
struct ResolutionCase {
    const char* name;
    const char* query;            // nullptr: QUERY_STRING unset
    const char* node_files;       // content of the one node file; nullptr: BOT_NODE_FILES unset
    const char* user;             // X_USER_ID; nullptr: unset
    const char* hostbook_output;  // what the hostbook tool prints
    const char* hub_nodes;        // the hub's node list; nullptr: BOT_MESH_HUB unset
    bool api_url;                 // BOT_API_URL set to {server}/from-api
    const char* metrics_path;     // path at which the node is asked; nullptr: not-found answer
    // Runs expected for one resolution; the test resolves each row twice.
    int hostbook_runs;
};

// A named node is looked for in the node file or, when none is set, with hostbook, which needs a
// user; after either the hub is asked, but not BOT_API_URL. Without a name the first entry of the
// node file is taken, then hostbook's list and the hub for a known user, and BOT_API_URL only when
// there is no user. An entry that matches but has no url ends the search with not found.
TEST_F(NodeMetricsTest, ResolvesTheNodeFromItsSourcesInOrder) {
    const char* const gpu_on_hub = R"({"nodes":[{"id":"gpu"}]})";
    const char* const hostbook_ok = R"({"ok":true,"url":"{server}/from-hostbook"})";
    // The rows fill in later sources as well, so a wrong order shows up as another path or another
    // run count. For a hub node the id becomes the path segment: {"id":"n7","name":"gpu"} gives
    // /hub/node/n7. A named node without an id uses the name, /hub/node/gpu, while a default node
    // without one leaves the segment empty, /hub/node//.
    const std::vector<ResolutionCase> cases = {
        {"named: node file matched by id after an earlier name match", "id=s&node=gpu",
         R"([{"name":"gpu","url":"{server}/by-name"},{"id":"gpu","url":"{server}/by-id"}])", "u1", hostbook_ok,
         gpu_on_hub, true, "/by-id/sglang_metrics", 0},
        {"named: node file matched without url is final", "id=s&node=gpu", R"([{"id":"gpu"}])", "u1", hostbook_ok,
         gpu_on_hub, true, nullptr, 0},
        {"named: no node file match asks the hub, never hostbook", "id=s&node=gpu",
         R"([{"id":"other","url":"{server}/other"}])", "u1", hostbook_ok, gpu_on_hub, true,
         "/hub/node/gpu/sglang_metrics", 0},
        {"named: hostbook server url", "id=s&node=gpu", nullptr, "u1",
         R"({"ok":true,"server":{"url":"{server}/from-hostbook"},"url":"{server}/top"})", gpu_on_hub, true,
         "/from-hostbook/sglang_metrics", 1},
        {"named: hostbook top-level url", "id=s&node=gpu", nullptr, "u1", hostbook_ok, gpu_on_hub, true,
         "/from-hostbook/sglang_metrics", 1},
        {"named: hostbook server that is no object is final", "id=s&node=gpu", nullptr, "u1",
         R"({"ok":true,"server":"s","url":"{server}/from-hostbook"})", gpu_on_hub, true, nullptr, 1},
        {"named: hostbook not ok asks the hub, matched by name", "id=s&node=gpu", nullptr, "u1",
         R"({"ok":false,"url":"{server}/from-hostbook"})", R"({"nodes":[{"id":"n7","name":"gpu"}]})", true,
         "/hub/node/n7/sglang_metrics", 1},
        {"named: no user asks the hub, name match without id", "id=s&node=gpu", nullptr, nullptr, hostbook_ok,
         R"({"nodes":[{"name":"gpu"}]})", true, "/hub/node/gpu/sglang_metrics", 0},
        {"named: no hub, BOT_API_URL is not asked", "id=s&node=gpu", nullptr, nullptr, hostbook_ok, nullptr, true,
         nullptr, 0},
        {"named: hub without the node", "id=s&node=gpu", nullptr, nullptr, "", R"({"nodes":[{"id":"x"}]})", true,
         nullptr, 0},
        {"default: first node file entry", "id=s", R"([{"url":"{server}/first"},{"url":"{server}/second"}])", "u1",
         hostbook_ok, gpu_on_hub, true, "/first/sglang_metrics", 0},
        {"default: first node file entry without url", "id=s", R"([{"id":"a"},{"url":"{server}/second"}])", "u1",
         hostbook_ok, gpu_on_hub, true, nullptr, 0},
        {"default: hostbook list", "id=s", nullptr, "u1", R"({"servers":[{"url":"{server}/from-hostbook"}]})",
         gpu_on_hub, true, "/from-hostbook/sglang_metrics", 1},
        {"default: hostbook fails, first hub node has no id", "id=s", nullptr, "u1", "", R"({"nodes":[{"name":"a"}]})",
         true, "/hub/node//sglang_metrics", 1},
        {"default: user known, hostbook and hub fail, BOT_API_URL is not asked", "id=s", nullptr, "u1", "", nullptr,
         true, nullptr, 1},
        {"default: no user takes BOT_API_URL", "id=s", nullptr, nullptr, hostbook_ok, gpu_on_hub, true,
         "/from-api/sglang_metrics", 0},
        {"default: no user and no BOT_API_URL", "id=s", nullptr, nullptr, hostbook_ok, gpu_on_hub, false, nullptr, 0},
        {"no query at all", nullptr, nullptr, nullptr, "", nullptr, true, "/from-api/sglang_metrics", 0},
    };
    server_.set_metrics_answer(200, "ok");
    // The tool prints whatever the file holds at that moment, so each row changes the file and
    // keeps the same tool.
    const std::string hostbook = test_support::write_fake_tool(dir_.path(), "hostbook", "cat " + (dir_ / "hostbook.out"));
    int hostbook_runs = 0;
    for (const ResolutionCase& c : cases) {
        SCOPED_TRACE(c.name);
        CgiEnv env = {{"HOSTBOOK_BIN", hostbook}};
        // The server's port is known only at run time, so the tables hold "{server}" and the
        // address is put in here. An empty text makes the tool print nothing, which counts as a
        // failed lookup.
        test_support::write_file(dir_ / "hostbook.out", replace_all(c.hostbook_output, "{server}", server_.url()));
        if (c.query != nullptr) {
            env.emplace_back("QUERY_STRING", c.query);
        }
        if (c.node_files != nullptr) {
            test_support::write_file(dir_ / "nodes.json", replace_all(c.node_files, "{server}", server_.url()));
            env.emplace_back("BOT_NODE_FILES", dir_ / "nodes.json");
        }
        if (c.user != nullptr) {
            env.emplace_back("X_USER_ID", c.user);
        }
        // Without a hub in the row, the node list set by an earlier row stays on the server, but
        // with BOT_MESH_HUB unset nothing asks for it.
        if (c.hub_nodes != nullptr) {
            server_.set_nodes_answer(200, c.hub_nodes);
            env.emplace_back("BOT_MESH_HUB", server_.url() + "/hub");
        }
        if (c.api_url) {
            env.emplace_back("BOT_API_URL", server_.url() + "/from-api");
        }
        // Taken before the explain run, so the count of exactly one further down covers both runs:
        // one request from the real run and none from the explanation.
        const std::size_t before = server_.requests().size();
        // The same resolution explained from a shell: it names the base URL and calls no node.
        const test_support::Explained explained = explain_query(c.query, env);
        EXPECT_TRUE(metrics_requests(server_.requests(), before).empty());
        EXPECT_EQ(explained.found, c.metrics_path != nullptr) << explained.out;
        if (c.metrics_path != nullptr) {
            // The explained base URL must be the one that is really fetched, so adding the fixed
            // suffix has to give the path that the server records below.
            EXPECT_EQ(explained.result_value("base_url") + "/sglang_metrics", server_.url() + c.metrics_path)
                << explained.out;
        }

        const std::string out = run(env);

        const std::vector<RecordedRequest> asked = metrics_requests(server_.requests(), before);
        if (c.metrics_path == nullptr) {
            EXPECT_EQ(out, k_not_found);
            EXPECT_TRUE(asked.empty());
        } else {
            EXPECT_EQ(out, answer("", "ok\n"));
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].path, c.metrics_path);
        }
        // Once explained, once requested.
        hostbook_runs += 2 * c.hostbook_runs;
        // The tool's record is not reset between rows, so the total is compared: it is 0 after the
        // first three rows and 2 after the fourth.
        EXPECT_EQ(test_support::fake_tool_runs(dir_.path(), "hostbook"), hostbook_runs);
    }
}

// A hub node's id is one path segment of its base URL: nothing in it changes what is fetched.
TEST_F(NodeMetricsTest, EncodesTheHubsNodeIdAsOnePathSegment) {
    struct Case {
        const char* id;
        const char* path;
    };
    // A '?' or '#' left as it is would end the path early, and a '/' would add segments. The dots
    // are encoded only when they are the whole id, since a segment ".." means the parent path; in
    // "..%2F..%2Fx" they are part of a longer segment and stay.
    const std::vector<Case> cases = {
        {"a?b", "/hub/node/a%3Fb/sglang_metrics"},
        {"a#b", "/hub/node/a%23b/sglang_metrics"},
        {"..", "/hub/node/%2E%2E/sglang_metrics"},
        {"../../x", "/hub/node/..%2F..%2Fx/sglang_metrics"},
        {"a b&c", "/hub/node/a%20b%26c/sglang_metrics"},
    };
    server_.set_metrics_answer(200, "ok");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The id is pasted into the JSON text unescaped, so the ids in the table must not hold
        // quotes or backslashes.
        server_.set_nodes_answer(200, std::string(R"({"nodes":[{"name":"gpu","id":")") + c.id + "\"}]}");
        const std::size_t before = server_.requests().size();
        EXPECT_EQ(run({{"QUERY_STRING", "id=s1&node=gpu"}, {"BOT_MESH_HUB", server_.url() + "/hub"}}),
                  answer("", "ok\n"));
        const std::vector<RecordedRequest> asked = metrics_requests(server_.requests(), before);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].path, c.path);
        // Exactly the caller's id here shows that no part of the node's id has slipped into the
        // query.
        EXPECT_EQ(asked[0].query, "id=s1");
    }
}

TEST_F(NodeMetricsTest, RunsHostbookWithEachValueAsOneArgumentAndNoCgiVariables) {
    // Both values are full of characters that a shell would split at or act on. If the user value
    // went through a shell, touch would create the file "pwned" in the test's folder, which the
    // last check of this test looks for.
    const std::string user = "u 1;$(touch pwned)&'\"%";
    const std::string node = "g p u;`id`|x";
    const std::string hostbook = test_support::write_fake_tool(dir_.path(), "hostbook", "echo '{\"ok\":false}'");
    const CgiEnv env = {{"X_USER_ID", user}, {"HOSTBOOK_BIN", hostbook}, {"REQUEST_METHOD", "GET"}, {"KXQ_QS_IS_RAW", "1"}};
    CgiEnv named_env = env;
    // The node is given in encoded form and decoded once before it reaches the tool; X_USER_ID is
    // passed on as it stands.
    named_env.emplace_back("QUERY_STRING", "id=s1&node=g%20p%20u%3B%60id%60%7Cx");
    // The tool answers "ok" false and neither a hub nor another source is set, so the search ends
    // with not found after one run.
    EXPECT_EQ(run(named_env), k_not_found);
    ASSERT_EQ(test_support::fake_tool_runs(dir_.path(), "hostbook"), 1);
    EXPECT_EQ(test_support::fake_tool_argv(dir_.path(), "hostbook", 0),
              (std::vector<std::string>{"get", "--uid", user, "--id", node}));
    // The request's own variables must be gone from the tool's environment, while X_USER_ID is
    // still passed on.
    const auto tool_env = test_support::fake_tool_env(dir_.path(), "hostbook", 0);
    EXPECT_EQ(tool_env.count("REQUEST_METHOD"), 0u);
    EXPECT_EQ(tool_env.count("QUERY_STRING"), 0u);
    EXPECT_EQ(tool_env.count("X_USER_ID"), 1u);

    // Without a node name the tool is asked for the user's list instead of one entry. This is its
    // second run, hence index 1 below.
    CgiEnv default_env = env;
    default_env.emplace_back("QUERY_STRING", "id=s1");
    EXPECT_EQ(run(default_env), k_not_found);
    ASSERT_EQ(test_support::fake_tool_runs(dir_.path(), "hostbook"), 2);
    EXPECT_EQ(test_support::fake_tool_argv(dir_.path(), "hostbook", 1),
              (std::vector<std::string>{"list", "--uid", user}));
    EXPECT_EQ(test_support::fake_tool_env(dir_.path(), "hostbook", 1).count("QUERY_STRING"), 0u);
    EXPECT_FALSE(test_support::file_exists(dir_ / "pwned"));
}

// An empty HOSTBOOK_BIN counts as unset, and the tool is then found as tools/hostbook.exe under
// the working folder, with the same file name on every platform. BOT_SINGLE_USER supplies the user
// when X_USER_ID is not set.
TEST_F(NodeMetricsTest, FindsTheHostbookToolUnderToolsByDefault) {
    server_.set_metrics_answer(200, "ok");
    test_support::make_dirs(dir_ / "tools");
    const std::string tool = test_support::write_fake_tool(
        dir_ / "tools", "hostbook.exe", "echo '{\"servers\":[{\"url\":\"" + server_.url() + "/default-tool\"}]}'");
    EXPECT_EQ(run({{"QUERY_STRING", "id=s1"}, {"BOT_SINGLE_USER", "solo"}, {"HOSTBOOK_BIN", ""}}), answer("", "ok\n"));
    EXPECT_EQ(test_support::fake_tool_argv(dir_ / "tools", "hostbook.exe", 0),
              (std::vector<std::string>{"list", "--uid", "solo"}));
    EXPECT_EQ(only_metrics_request().path, "/default-tool/sglang_metrics");
}

// curl's arguments as node-metrics gives them, seen by a fake curl early on the search path.
TEST_F(NodeMetricsTest, GivesCurlItsArgumentsInOrder) {
    const std::string bin = dir_ / "bin";
    test_support::make_dirs(bin);
    // The fake keeps its standard input, where the headers arrive, in a file numbered by run from
    // 0, then answers as the hub or as the node depending on the URL in its arguments.
    test_support::write_fake_tool(bin, "curl", R"(cat > "$runs/$n.input"
case "$*" in
  *mesh/nodes*) printf '{"nodes":[{"id":"n1"}]}' ;;
  *) printf 'ok\r\nKXHTTPSTATUS:200' ;;
esac)");
    // The tool prints nothing, so the lookup for user u1 moves on to the hub, which makes curl run
    // twice: first for the node list, then for the metrics.
    test_support::write_fake_tool(bin, "hostbook", "true");
    const std::string out = run({{"QUERY_STRING", "id=s%201&pwd=pw&url=http://h:1&fresh=1"},
                                 {"KXQ_QS_IS_RAW", "1"},
                                 {"X_USER_ID", "u1"},
                                 {"HOSTBOOK_BIN", bin + "/hostbook"},
                                 {"BOT_MESH_HUB", "http://hub:8"},
                                 {"HTTP_AUTHORIZATION", "Bearer t.o.k"},
                                 {"PATH", search_path_with(bin)}});
    EXPECT_EQ(out, answer("", "ok\n"));
    // curl heeds -q only as its first argument; it keeps a user's curlrc from changing the
    // request. --globoff makes curl take brackets and braces in the URL literally. The node list
    // has a short limit and -f, so an HTTP error from the hub yields no body to parse.
    ASSERT_EQ(test_support::fake_tool_runs(bin, "curl"), 2);
    // The header lines come on standard input, never as arguments.
    EXPECT_EQ(test_support::fake_tool_argv(bin, "curl", 0),
              (std::vector<std::string>{"-q", "-s", "--http1.1", "--proto", "=http,https", "--globoff", "--max-time",
                                        "1.5", "-f", "-H", "@-", "--url", "http://hub:8/mesh/nodes"}));
    // The hub's node list is asked for with the token alone; the password goes only to the node.
    EXPECT_EQ(test_support::read_file(bin + "/curl.runs/0.input"), "Authorization: Bearer t.o.k\n");
    // No -f here, because the node's error bodies are to be relayed. The -w text puts the marker
    // and the code behind the body, which is how the status reaches node-metrics. The password is
    // taken out of the query, so it does not show among the arguments.
    EXPECT_EQ(test_support::fake_tool_argv(bin, "curl", 1),
              (std::vector<std::string>{"-q", "-s", "--http1.1", "--proto", "=http,https", "--globoff", "--max-time",
                                        "20", "-H", "@-", "--url",
                                        "http://hub:8/node/n1/sglang_metrics?id=s%201&url=http://h:1&fresh=1", "-w",
                                        "\\nKXHTTPSTATUS:%{http_code}"}));
    EXPECT_EQ(test_support::read_file(bin + "/curl.runs/1.input"), "X-Bot-Password: pw\nAuthorization: Bearer t.o.k\n");
}

}  // namespace
