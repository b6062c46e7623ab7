// Where nodes are listed besides the node files: the hostbook tool (each user's registered
// servers), the mesh hub's node list, and the caller's own bearer token that goes with
// requests into the mesh.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_runner.h"

// The value of BOT_MESH_HUB, used unchanged as the prefix of the hub's URLs; nothing when unset or empty.
std::optional<std::string_view> mesh_hub_setting();

// True when `text` holds two or more '.' characters.
bool looks_like_token(std::string_view text);

// True when `value` holds no byte below 32 and no 127, so it stays one header line in a request.
bool is_header_safe(std::string_view value);

// The caller's bearer token: from an Authorization header with the bearer scheme when it has the
// token shape and is header-safe, else from the kx_token cookie under the same two rules;
// nothing when neither qualifies.
std::optional<std::string> caller_token();

// The arguments every curl call begins with: -q first (no .curlrc is read), no progress or
// error text, HTTP/1.1, only http and https (--proto =http,https), no {} or [] expansion
// (--globoff), and the whole transfer limited to `max_time` seconds.
std::vector<std::string> curl_leading_args(std::string_view max_time);

// How curl runs with `headers`: each line reaches it on its standard input through a pipe
// (with the -H @- that curl_header_args adds), never as an argument, where every local account
// could read it; it bounds its own run time.
ChildWiring curl_wiring(const std::vector<std::string>& headers);
// "-H @-" when there are header lines, else nothing.
std::vector<std::string> curl_header_args(const std::vector<std::string>& headers);

// The first server's "url" in an answer of `hostbook list`; nothing when the answer has
// another shape or that url is empty.
std::optional<std::string> first_server_url(std::string_view list_answer);

// The URL (cut to 1023 bytes) of the first server that `hostbook list` gives for `user`;
// nothing when `user` is empty or the tool gives none.
std::optional<std::string> hostbook_first_server_url(std::string_view user);

// What `hostbook get` prints for `user` and `node`, at most 8191 bytes, zero bytes included;
// empty when the tool cannot be started or prints nothing.
std::string hostbook_get_answer(std::string_view user, std::string_view node);

// The body of the mesh hub's node list (under 4 MiB; a longer one comes back cut); nothing when
// no hub is set, the hub answers with an error status, or nothing arrives.
std::optional<std::string> fetch_mesh_nodes();
