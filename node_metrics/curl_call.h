// How node-metrics calls curl, for the hub's node list and for a node's metrics alike: its
// arguments, the credential header lines it sends, and how it is wired as a child. Also where
// the caller's own bearer token, which goes with requests into the mesh, is taken from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_runner.h"

// True when `text` holds two or more '.' characters.
bool looks_like_token(std::string_view text);

// True when `value` holds no byte below 32 and no 127, so it stays one header line in a request.
bool is_header_safe(std::string_view value);

// The caller's bearer token: from an Authorization header with the bearer scheme when it has the
// token shape and is header-safe, else from the kx_token cookie under the same two rules;
// nothing when neither qualifies.
std::optional<std::string> caller_token();

// "X-Bot-Password: <password>".
std::string password_header_line(std::string_view password);
// "Authorization: Bearer <token>".
std::string bearer_header_line(std::string_view token);

// One fetch: what differs between the hub's node list and a node's metrics.
struct CurlRequest {
    std::string_view max_time{};        // seconds the whole transfer may take, as curl reads them
    bool fail_on_error_status = false;  // -f: an HTTP error status gives no body
    std::vector<std::string> header_lines{};
    std::string url{};
    std::string_view write_out{};  // the -w format written after the body; none when empty
};

// What curl is started with: its arguments, and its wiring, which hands it the header lines.
struct CurlCall {
    std::vector<std::string> args;
    ChildWiring wiring;
};

// The arguments begin with -q (no .curlrc is read), no progress or error text, HTTP/1.1, only
// http and https (--proto =http,https), no {} or [] expansion (--globoff) and the time limit;
// the URL follows --url. Header lines reach curl on its standard input through a pipe (-H @-),
// never as arguments, where every local account could read them; curl bounds its own run time.
CurlCall curl_call(const CurlRequest& request);
