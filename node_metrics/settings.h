// Every setting node-metrics reads from its environment, with its fallback and its default on
// each platform: the node references, the mesh hub, the fixed API address, the user, the tools
// it starts and the folders where bare node names are looked up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The program that fetches over HTTP, found on the search path (curl.exe on Windows).
inline constexpr const char* k_curl_program = "curl";

// The value of BOT_NODE_FILES; nothing when it is unset or empty.
std::optional<std::string_view> node_files_setting();

// The value of BOT_MESH_HUB, used unchanged as the prefix of the hub's URLs; nothing when unset or empty.
std::optional<std::string_view> mesh_hub_setting();

// The value of BOT_API_URL, the address asked when neither a node nor a user is given; nothing
// when unset or empty.
std::optional<std::string_view> api_url_setting();

// X_USER_ID when it is set and not empty, else BOT_SINGLE_USER; empty when no user is known.
std::string request_user();

// HOSTBOOK_BIN (cut to 511 bytes), else tools\hostbook.exe (tools/hostbook.exe on POSIX) under
// the working directory; read at every call, since a resident process serves requests of
// different settings.
std::string hostbook_path();

// The project's node folder, .kaelix\nodes (.kaelix/nodes on POSIX) under the working directory.
std::string project_node_dir();

// The user's node folder, .claude\nodes (.claude/nodes on POSIX) under USERPROFILE, else HOME:
// a USERPROFILE that is set but empty hides HOME and gives none. Nothing without a home.
std::optional<std::string> user_node_dir();
