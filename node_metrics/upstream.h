// The call of a node's /sglang_metrics through curl and the relay of its answer, status
// included, as the CGI answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "curl_call.h"
#include "metrics_request.h"

// The password forwarded to the node: `pwd`, else the X-Bot-Password request header; nothing
// when both are empty or the chosen one is not header-safe.
std::optional<std::string> request_password(std::string_view pwd);

// The query sent to the node: the percent-encoded id, then "&url=" and "&fresh=1" when they apply.
std::string upstream_query(const MetricsRequest& request);

// True when `base_url` is the hub's address `hub` directly followed by "/node/".
bool is_hub_node_url(std::string_view base_url, std::optional<std::string_view> hub);

// The header lines with which the node is asked: X-Bot-Password with the password, and an
// Authorization bearer line with the caller's token for nodes reached through the mesh hub,
// with the password for any other node.
std::vector<std::string> credential_headers(std::string_view base_url, const std::optional<std::string>& password);

// How curl fetches the request's /sglang_metrics under `base_url`: its arguments, its write-out
// of the status after the body, and the credential header lines it is handed.
CurlCall upstream_call(const MetricsRequest& request, std::string_view base_url);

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
