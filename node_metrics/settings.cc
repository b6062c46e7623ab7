/*
 * Looks up its variables anew on each call and keeps no result, so callers see the environment of
 * the request being served.
 */
#include "settings.h"

#include "capacities.h"
#include "cgi_io.h"
#include "request_scope.h"
#include "text_util.h"

std::optional<std::string_view> node_files_setting() {
    return env_value("BOT_NODE_FILES");
}

std::optional<std::string_view> mesh_hub_setting() {
    return env_value("BOT_MESH_HUB");
}

std::optional<std::string_view> api_url_setting() {
    return env_value("BOT_API_URL");
}

// With X_USER_ID empty and BOT_SINGLE_USER "ann", this gives "ann".
std::string request_user() {
    return std::string(env_value("X_USER_ID").value_or(env_value("BOT_SINGLE_USER").value_or(std::string_view())));
}

std::string hostbook_path() {
    const std::optional<std::string_view> configured = env_value("HOSTBOOK_BIN");
    // The cut is silent: an overlong path loses its tail instead of falling back to the default.
    return configured ? std::string(cut_to_capacity(*configured, k_hostbook_path_capacity))
                      : join_path("tools", "hostbook.exe");
}

std::string project_node_dir() {
    return join_path(".kaelix", "nodes");
}

std::optional<std::string> user_node_dir() {
    // Read raw: a USERPROFILE that is set but empty hides HOME.
    const std::optional<std::string_view> home =
        request_variable("USERPROFILE") != nullptr ? env_value("USERPROFILE") : env_value("HOME");
    // Joining an empty home would give /.claude/nodes, a folder at the root.
    if (!home) {
        return std::nullopt;
    }
    return join_path(join_path(*home, ".claude"), "nodes");
}
