// The mesh hub, which lists the nodes of a mesh at <hub>/mesh/nodes: its list is fetched
// through curl, with the caller's own token, and searched here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "source_answer.h"

// The hub's answer (BOT_MESH_HUB) for `node`, or for its first node when `node` is empty:
// <hub>/node/<id> for the node that matches by id, else by name. Always final: a miss when no
// hub is set, its address is not a valid http:// or https:// one, it gives no node list or no
// node fits.
SourceAnswer ask_mesh_hub(std::string_view node);

// The body of the node list of the hub at `hub` (under 4 MiB; a longer one comes back cut);
// nothing when the hub answers with an error status or nothing arrives.
std::optional<std::string> fetch_mesh_nodes(std::string_view hub);

// From the hub's node list: `hub`/node/<id> for the node that matches `node` by id (else by
// name), or for the first node when `node` is empty, the id one path segment, percent-encoded
// as the id parameter is (a "." or ".." id with its dots encoded); empty when no node fits.
std::string mesh_node_url(std::string_view hub, std::string_view nodes_text, std::string_view node);
