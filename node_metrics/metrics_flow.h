// One metrics request from start to end: the request values, the node's base URL from the
// node files, the hostbook tool, the mesh hub or BOT_API_URL, then the upstream call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "upstream.h"

// The request parameters id (else session), node, pwd, url and fresh, each cut to its capacity.
MetricsRequest read_metrics_request();

// The values of an explained request: `node` and `id` cut as their parameters are; nothing else.
MetricsRequest metrics_request_for(std::string_view node, std::string_view id);

// X_USER_ID when it is set and not empty, else BOT_SINGLE_USER; empty when no user is known.
std::string request_user();

// From a merged node list: the url of the entry that matches `node` by id (else by name);
// an empty text when that entry has no string url; nothing when no entry matches or the list
// is not a JSON array, so the next source is asked.
std::optional<std::string> node_file_url(std::string_view merged, std::string_view node);

// From a merged node list: the url of its first entry; empty when there is none.
std::string first_node_file_url(std::string_view merged);

// From an answer of `hostbook get`: the url of its server (or its top-level url when it has no
// server member), empty when that is missing; nothing unless "ok" is true, so the next source is asked.
std::optional<std::string> hostbook_get_url(std::string_view answer);

// From the hub's node list: `hub`/node/<id> for the node that matches `node` by id (else by
// name), or for the first node when `node` is empty, the id one path segment, percent-encoded
// as the id parameter is (a "." or ".." id with its dots encoded); empty when no node fits.
std::string mesh_node_url(std::string_view hub, std::string_view nodes_text, std::string_view node);

// The base URL of `node` (the default node when empty) for `user` (none when empty), cut to
// 1023 bytes; empty when no source knows it.
std::string resolve_base_url(std::string_view node, std::string_view user);

// The whole request: resolves the node and answers 404 when it is unknown, else calls it.
void run_metrics_request();
