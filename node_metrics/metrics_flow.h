// One metrics request from start to end: the request values, the node's base URL from the
// first source that answers for it, then the upstream call.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "source_answer.h"

// The sources of a node's base URL.
enum class NodeSource {
    node_files,       // the entry of BOT_NODE_FILES that matches the node
    first_node_file,  // the first entry of BOT_NODE_FILES
    hostbook_get,     // `hostbook get` for the user and the node
    hostbook_list,    // the user's first server in `hostbook list`
    mesh_hub,         // the node in the hub's list (its first node when none is named)
    api_url,          // BOT_API_URL
};

// The sources asked, in order, for a request that names a node or not, with BOT_NODE_FILES set
// or not and a user known or not.
std::vector<NodeSource> source_order(bool node_named, bool node_files_set, bool user_known);

// Asks the sources of `order` in turn with `ask`, reporting each answer to an explained search:
// the base URL of the first that finds the node; empty once one misses for good, or when every
// one passes the search on.
std::string first_base_url(const std::vector<NodeSource>& order, const std::function<SourceAnswer(NodeSource)>& ask);

// The base URL of `node` (the default node when empty) for `user` (none when empty), cut to
// 1023 bytes; empty when no source knows it.
std::string resolve_base_url(std::string_view node, std::string_view user);

// The whole request: resolves the node and answers 404 when it is unknown, else calls it.
void run_metrics_request();
