/*
 * Checks the token shape, the choice of the caller's token and the curl call from tables of cases.
 * The token cases set environment variables before each call, because caller_token takes no
 * arguments and reads them itself. The curl cases compare the returned arguments and input without
 * starting curl.
 */
#include "curl_call.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// Only the number of dots counts: ".." passes with nothing around the dots, while "a.b" has one
// too few.
TEST(LooksLikeToken, NeedsTwoDots) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false}, {"abc", false}, {"a.b", false}, {"a.b.c", true}, {"..", true}, {"a..", true}, {"x.y.z.w", true},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(looks_like_token(text), expected) << text;
    }
}

// An `authorization` or `cookie` of nullopt leaves that variable unset for the case, and a `token`
// of nullopt means that no token may come back.
struct TokenCase {
    const char* name;
    std::optional<std::string> authorization;
    std::optional<std::string> cookie;
    std::optional<std::string> token;
};

TEST(CallerToken, TakesABearerTokenElseTheTokenCookie) {
    // This is 9004 bytes long, and the cut keeps the first 8191: "a.b." and 8187 times 'c'.
    const std::string long_value = "a.b." + std::string(9000, 'c');
    // Several rows pin the order of steps. In "dots only beyond the cut" the 8191 bytes kept are
    // 8190 times 'a' and one dot, so the shape test fails although the whole value has two dots.
    // In the rows with CR LF the bearer value has the shape but holds control bytes, so the cookie
    // decides, or nothing when there is none.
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
        test_support::ScopedEnv env;
        // The scrub must come before the variables are set, since rows without a header or cookie
        // count on finding neither in the environment.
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

// `args` holds just what follows the shared leading arguments, so it starts with the time limit's
// value; `input` is the exact text for curl's standard input.
struct CurlCallCase {
    const char* name;
    CurlRequest request;
    std::vector<std::string> args;
    std::string input;
};

TEST(CurlCall, KeepsHeaderLinesOffTheCommandLineAndTheUrlOneArgument) {
    // Ends with --max-time, whose value differs from row to row and therefore opens each row's own
    // list.
    const std::vector<std::string> leading = {"-q",          "-s",        "--http1.1", "--proto",
                                              "=http,https", "--globoff", "--max-time"};
    // The last row uses "-u" as its URL to show that a text shaped like an option still lands
    // right after --url.
    const std::vector<CurlCallCase> cases = {
        {"header lines on standard input",
         {.max_time = "20",
          .header_lines = {password_header_line("a b"), bearer_header_line("a b")},
          .url = "http://n/x",
          .write_out = "%{http_code}"},
         {"20", "-H", "@-", "--url", "http://n/x", "-w", "%{http_code}"},
         "X-Bot-Password: a b\nAuthorization: Bearer a b\n"},
        {"no header lines, no write-out", {.max_time = "20", .url = "http://n/x"}, {"20", "--url", "http://n/x"}, ""},
        {"an error status gives no body",
         {.max_time = "1.5", .fail_on_error_status = true, .header_lines = {bearer_header_line("t.o.k")}, .url = "-u"},
         {"1.5", "-f", "-H", "@-", "--url", "-u"},
         "Authorization: Bearer t.o.k\n"},
    };
    for (const CurlCallCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CurlCall call = curl_call(c.request);
        std::vector<std::string> args = leading;
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Comparing the whole list also pins the order, and a header line that slipped in among
        // the arguments would fail here.
        EXPECT_EQ(call.args, args);
        EXPECT_EQ(call.wiring.input, c.input);
        EXPECT_FALSE(call.wiring.time_limit) << "curl bounds its own run time";
    }
}

}  // namespace
