/*
 * Covers each step around a node call whose result is plain data: the query text, the choice of
 * password, the credential header lines, the curl arguments and the answer chosen from curl's
 * output. Cases that depend on request headers or settings share a fixture that scrubs the
 * environment first and then sets the CGI variables they need. The others pass their whole input
 * as arguments. Larger sets are tables whose rows each hold one input and its expected result.
 */
#include "upstream.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// The id is percent-encoded but the url goes in as it stands, keeping its ':' and '/'. That works
// because is_valid_url_param admits no '&', '#', '%' or '=', so a url that passed it cannot end
// its parameter or begin another.
TEST(UpstreamQuery, EncodesTheIdAndAddsUrlAndFresh) {
    struct Case {
        std::string id, url, fresh, query;
    };
    // Only the exact text "1" adds fresh: "true" and "01" leave it out. An empty id still yields
    // "id=", and a two-byte UTF-8 letter is encoded byte by byte, here as %C3%A9.
    const std::vector<Case> cases = {
        {"abc", "", "", "id=abc"},
        {"", "", "", "id="},
        {"a b&c#d%e\"f'g+h", "", "", "id=a%20b%26c%23d%25e%22f%27g%2Bh"},
        {"A-z.0_9~", "", "", "id=A-z.0_9~"},
        {"\xc3\xa9/?=", "", "", "id=%C3%A9%2F%3F%3D"},
        {"s1", "http://10.0.0.7:30000", "1", "id=s1&url=http://10.0.0.7:30000&fresh=1"},
        {"s1", "", "true", "id=s1"},
        {"s1", "", "01", "id=s1"},
        {"s1", "", "1", "id=s1&fresh=1"},
    };
    for (const Case& c : cases) {
        MetricsRequest request;
        request.id = c.id;
        request.url = c.url;
        request.fresh = c.fresh;
        EXPECT_EQ(upstream_query(request), c.query) << c.id;
    }
}

TEST(IsHubNodeUrl, NeedsTheHubAddressThenNode) {
    const std::optional<std::string> hub = "http://hub:8";
    EXPECT_TRUE(is_hub_node_url("http://hub:8/node/n1", hub));
    EXPECT_TRUE(is_hub_node_url("http://hub:8/node/", hub));
    EXPECT_FALSE(is_hub_node_url("http://hub:8/nodes/n1", hub));
    // The hub's text is a prefix of this URL too, since port 80 begins with 8. What follows it is
    // "0/node/n1", not "/node/", so the port is not mistaken for the hub's.
    EXPECT_FALSE(is_hub_node_url("http://hub:80/node/n1", hub));
    EXPECT_FALSE(is_hub_node_url("http://other/node/n1", hub));
    EXPECT_FALSE(is_hub_node_url("http://hub:8/node/n1", std::nullopt));
    // A slash at the end of the hub setting is not trimmed, so the URL needs a second one before
    // "node" to match.
    EXPECT_TRUE(is_hub_node_url("http://hub:8//node/n1", std::string("http://hub:8/")));
}

// Request headers and settings of one case; the test scrubs everything else.
class UpstreamEnvTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so this runs before every one and no test
    // relies on variables another has set.
    void SetUp() override { test_support::scrub_program_environment(env_); }
    test_support::ScopedEnv env_;
};

TEST_F(UpstreamEnvTest, PasswordComesFromPwdElseTheHeaderAndMustBeHeaderSafe) {
    EXPECT_EQ(request_password(""), std::nullopt);
    env_.set("HTTP_X_BOT_PASSWORD", "");
    EXPECT_EQ(request_password(""), std::nullopt);
    env_.set("HTTP_X_BOT_PASSWORD", "h1");
    EXPECT_EQ(request_password(""), "h1");
    EXPECT_EQ(request_password("p1"), "p1");
    // The header lines reach curl as text with one header per line, so a line feed inside a
    // password would begin a further header. Tab, DEL and other control bytes are refused along
    // with CR and LF.
    for (const std::string unsafe : {"a\r", "a\nb", "a\r\nX-Injected: 1", "a\tb", "a\x7f", "\x01"}) {
        // Set again in each round, because the previous round left its unsafe text in the header.
        env_.set("HTTP_X_BOT_PASSWORD", "h1");
        EXPECT_EQ(request_password(unsafe), "h1") << "pwd with a control byte counts as not given";
        env_.set("HTTP_X_BOT_PASSWORD", unsafe);
        EXPECT_EQ(request_password(""), std::nullopt) << "header with a control byte";
        EXPECT_EQ(request_password(unsafe), std::nullopt) << "both with control bytes";
    }
}

struct CredentialCase {
    const char* name;
    const char* base_url;
    std::optional<std::string> password;
    const char* cookie;  // nullptr: no cookie
    std::vector<std::string> headers;
};

// X-Bot-Password depends on the password alone, while the bearer line depends on the kind of node.
// Neither credential stands in for the other: a hub node without a usable token gets no
// Authorization line even when there is a password, and a plain node without a password is not
// sent the caller's token.
TEST_F(UpstreamEnvTest, CredentialHeadersFollowTheKindOfNode) {
    const std::vector<CredentialCase> cases = {
        {"plain node, password", "http://gpu:1", "pw", "kx_token=t.o.k",
         {"X-Bot-Password: pw", "Authorization: Bearer pw"}},
        {"plain node, nothing", "http://gpu:1", std::nullopt, "kx_token=t.o.k", {}},
        {"hub node, password and token", "http://hub:8/node/n1", "pw", "kx_token=t.o.k",
         {"X-Bot-Password: pw", "Authorization: Bearer t.o.k"}},
        {"hub node, token only", "http://hub:8/node/n1", std::nullopt, "kx_token=t.o.k",
         {"Authorization: Bearer t.o.k"}},
        {"hub node, password only", "http://hub:8/node/n1", "pw", nullptr, {"X-Bot-Password: pw"}},
        {"hub node, nothing", "http://hub:8/node/n1", std::nullopt, nullptr, {}},
        {"hub address with another path", "http://hub:8/nodes/n1", "pw", "kx_token=t.o.k",
         {"X-Bot-Password: pw", "Authorization: Bearer pw"}},
        {"hub node, token with CR LF", "http://hub:8/node/n1", "pw", "kx_token=t.o.k\r\nX: 1",
         {"X-Bot-Password: pw"}},
    };
    // One hub serves all rows, so a row's base_url alone decides whether it counts as a hub node.
    env_.set("BOT_MESH_HUB", "http://hub:8");
    for (const CredentialCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cookie != nullptr) {
            env_.set("HTTP_COOKIE", c.cookie);
        } else {
            // Without this the previous row's cookie would carry over into a row that expects no
            // token.
            env_.unset("HTTP_COOKIE");
        }
        EXPECT_EQ(credential_headers(c.base_url, c.password), c.headers);
    }
}

TEST_F(UpstreamEnvTest, CallFetchesTheMetricsPathWithTheStatusWrittenAfterTheBody) {
    MetricsRequest request;
    request.id = "s 1";
    request.pwd = "a b";
    request.fresh = "1";
    const CurlCall call = upstream_call(request, "http://n:1/base");
    // The order is compared as well: curl skips its default config file only when -q comes first.
    // --globoff keeps brackets and braces in a base URL literal, and "-H @-" reads the headers
    // from standard input, so the password is not in the argument list. The doubled backslash
    // hands curl the two characters \n, which its write-out turns into a line feed.
    EXPECT_EQ(call.args,
              (std::vector<std::string>{"-q", "-s", "--http1.1", "--proto", "=http,https", "--globoff", "--max-time",
                                        "20", "-H", "@-", "--url", "http://n:1/base/sglang_metrics?id=s%201&fresh=1",
                                        "-w", "\\nKXHTTPSTATUS:%{http_code}"}));
    // The space in the password stays as it is, while the one in the id became %20: only the query
    // is encoded. The base URL is no hub node, so the password also fills the bearer line.
    EXPECT_EQ(call.wiring.input, "X-Bot-Password: a b\nAuthorization: Bearer a b\n");
}

struct RelayCase {
    const char* name;
    std::string output;
    std::string status;
    // For an error answer this holds the JSON line built from its message, not RelayAnswer's body,
    // which is empty then.
    std::string body;
    bool append_line_feed;
};

TEST(RelayAnswer, SplitsTheStatusMarkerOffTheEnd) {
    const std::string empty_response = "{\"error\":\"empty response\"}\n";
    const std::string upstream_failed = "{\"error\":\"upstream failed\"}\n";
    const std::string large(40000, 'x');
    // The marker is 14 bytes with its leading line feed and colon, and that line feed is not part
    // of the body: "{}\n\nKXHTTPSTATUS:200" leaves "{}\n". A code that is no number or is negative
    // gives no status line, as 200 does. Status 199 with an empty body gives "upstream failed", so
    // the range counts before the empty body, yet 000 gives "empty response". A marker followed by
    // 12 bytes is too far from the end and stays in the body.
    const std::vector<RelayCase> cases = {
        {"200 with a body", "{\"a\":1}\nKXHTTPSTATUS:200", "", "{\"a\":1}", true},
        {"body ending in a line feed", "{}\n\nKXHTTPSTATUS:200", "", "{}\n", false},
        {"node error status", "not here\nKXHTTPSTATUS:404", "404", "not here", true},
        {"html error page", "<html>x</html>\nKXHTTPSTATUS:503", "503", "<html>x</html>", true},
        {"no HTTP answer", "\nKXHTTPSTATUS:000", "502 Bad Gateway", empty_response, false},
        {"200 with an empty body", "\nKXHTTPSTATUS:200", "502 Bad Gateway", empty_response, false},
        {"error status with an empty body", "\nKXHTTPSTATUS:500", "500", empty_response, false},
        {"nothing at all", "", "502 Bad Gateway", empty_response, false},
        {"13 bytes are never searched", "\nKXHTTPSTATUS", "", "\nKXHTTPSTATUS", true},
        {"marker alone, no code", "\nKXHTTPSTATUS:", "502 Bad Gateway", empty_response, false},
        {"code that is no number", "b\nKXHTTPSTATUS:abc", "", "b", true},
        {"negative code", "b\nKXHTTPSTATUS:-5", "", "b", true},
        {"blanks and sign before the code", "b\nKXHTTPSTATUS: +404x", "404", "b", true},
        {"last marker counts", "a\nKXHTTPSTATUS:1\nKXHTTPSTATUS:404", "404", "a\nKXHTTPSTATUS:1", true},
        {"informational status", "b\nKXHTTPSTATUS:101", "502 Bad Gateway", upstream_failed, false},
        {"highest status relayed", "b\nKXHTTPSTATUS:599", "599", "b", true},
        {"status past 599", "b\nKXHTTPSTATUS:600", "502 Bad Gateway", upstream_failed, false},
        {"informational status with an empty body", "\nKXHTTPSTATUS:199", "502 Bad Gateway", upstream_failed, false},
        {"marker too far from the end", "b\nKXHTTPSTATUS:200" + std::string(8, ' ') + "x", "",
         "b\nKXHTTPSTATUS:200        x", true},
        {"large body", large + "\nKXHTTPSTATUS:200", "", large, true},
    };
    for (const RelayCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The body is a view into c.output, which the table keeps alive while it is compared.
        const RelayAnswer answer = relay_answer(c.output);
        EXPECT_EQ(answer.status, c.status);
        // An error answer is written as {"error":"<message>"} and a line feed.
        const std::string written =
            answer.error.empty() ? std::string(answer.body) : "{\"error\":\"" + std::string(answer.error) + "\"}\n";
        EXPECT_EQ(written, c.body);
        // False for the error rows, whose JSON line is written with its own line feed.
        EXPECT_EQ(answer.append_line_feed, c.append_line_feed);
    }
}

}  // namespace
