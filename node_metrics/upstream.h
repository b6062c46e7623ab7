// The call of a node's /sglang_metrics through curl and the relay of its answer, status
// included, as the CGI answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_runner.h"

// The values of one metrics request, as read from its parameters.
struct MetricsRequest {
    std::string id;     // the session id, at most 255 bytes, may be empty
    std::string node;   // at most 255 bytes; empty when no node is named
    std::string pwd;    // at most 255 bytes
    std::string url;    // at most 599 bytes, passed on to the node after a check
    std::string fresh;  // at most 7 bytes; only "1" is passed on
};

// The password forwarded to the node: `pwd`, else the X-Bot-Password request header; nothing
// when both are empty or the chosen one is not header-safe.
std::optional<std::string> request_password(std::string_view pwd);

// True when `url` begins with http:// or https:// and holds only ASCII letters, digits and "-./:_".
bool is_valid_url_param(std::string_view url);

// True when `base_url` is http:// or https://, a host (a name or dotted address of ASCII letters,
// digits and "-._", or a bracketed IPv6 address), an optional port of 1 to 5 digits and an optional
// path that begins with '/' and holds no '?', '#', '@', space or control byte; so the
// /sglang_metrics suffix always stays in the path and no credential stands in the URL.
bool is_valid_base_url(std::string_view base_url);

// `url` with whatever stands before an '@' in its authority shown as ***, so a password written
// into a base URL is never printed.
std::string url_without_user_info(std::string_view url);

// `text` with every byte other than ASCII letters, digits and "-._~" written as %XX (upper case).
std::string percent_encode(std::string_view text);

// The query sent to the node: the percent-encoded id, then "&url=" and "&fresh=1" when they apply.
std::string upstream_query(const MetricsRequest& request);

// True when `base_url` is the hub's address `hub` directly followed by "/node/".
bool is_hub_node_url(std::string_view base_url, std::optional<std::string_view> hub);

// The header lines with which the node is asked: X-Bot-Password with the password, and an
// Authorization bearer line with the caller's token for nodes reached through the mesh hub,
// with the password for any other node.
std::vector<std::string> credential_headers(std::string_view base_url, const std::optional<std::string>& password);

// The arguments of curl for fetching `url` with `headers`, its status code written after the body.
std::vector<std::string> upstream_curl_args(const std::vector<std::string>& headers, const std::string& url);

// The program that fetches from the node, found on the search path.
inline constexpr const char* k_curl_program = "curl";

// How curl fetches the request's /sglang_metrics under `base_url`: its arguments, and its
// wiring, which hands it the credential header lines on standard input.
struct UpstreamCall {
    std::vector<std::string> args;
    ChildWiring wiring;
};
UpstreamCall upstream_call(const MetricsRequest& request, std::string_view base_url);

// How curl's output is answered.
struct RelayAnswer {
    std::string status;          // empty: no status line
    std::string_view body;       // a leading part of the output; empty with an error
    bool append_line_feed = false;  // the body does not end with a line feed yet
    std::string_view error;      // when set, the message of a JSON error answer sent instead of a body
};

// Splits the status marker off the end of curl's output and chooses the answer: the node's
// status when it is not 200, its body, 502 (or the node's error status) for an empty body,
// 502 with {"error":"response too large"} for a body over 64 MiB, and 502 with
// {"error":"upstream failed"} for a status outside 200 to 599, which no web server may pass on
// (a 1xx status would turn the client's connection into something else).
RelayAnswer relay_answer(std::string_view curl_output);

// Checks the url value, fetches /sglang_metrics under `base_url` and writes the CGI answer:
// the node's answer relayed, 400 for an invalid url, 502 for a base URL that is not valid (curl
// is not run), 502 when curl cannot run or nothing came back.
void call_upstream(const MetricsRequest& request, std::string_view base_url);
