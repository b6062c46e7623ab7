#include "mesh.h"

#include <vector>

#include "capacities.h"
#include "command_runner.h"
#include "curl_call.h"
#include "json_reader.h"
#include "node_match.h"
#include "search_trace.h"
#include "settings.h"
#include "text_util.h"
#include "url_rules.h"

namespace {

// The hub's node list, its terminator included, must stay within 4 MiB; it is read in pieces
// of 4096 bytes and a piece that would not fit is dropped.
constexpr OutputLimits k_mesh_answer_limits{.capacity = k_mesh_answer_capacity,
                                            .piece_size = 4096,
                                            .whole_pieces = true};

// `text` as one URL path segment: percent-encoded as the id parameter is, and "." or ".." with
// their dots encoded too, so that nothing in it, dot steps included, changes what is fetched.
std::string path_segment(std::string_view text) {
    std::string segment = percent_encode(text);
    if (segment == "." || segment == "..") {
        return segment == "." ? "%2E" : "%2E%2E";
    }
    return segment;
}

// The id under which the hub knows `node` (the first node when empty); nothing when no node fits.
std::optional<std::string> mesh_node_id(yyjson_val* nodes, std::string_view node) {
    if (node.empty()) {
        if (yyjson_arr_size(nodes) == 0) {
            return std::nullopt;
        }
        return std::string(string_member(yyjson_arr_get_first(nodes), "id").value_or(std::string_view()));
    }
    yyjson_val* entry = find_node_entry(nodes, node);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return std::string(string_member(entry, "id").value_or(node));
}

}  // namespace

std::optional<std::string> fetch_mesh_nodes(std::string_view hub) {
    std::vector<std::string> header_lines;
    if (const std::optional<std::string> token = caller_token()) {
        header_lines.push_back(bearer_header_line(*token));
    }
    const CurlCall call = curl_call(CurlRequest{.max_time = "1.5",
                                                .fail_on_error_status = true,
                                                .header_lines = std::move(header_lines),
                                                .url = join_slash(hub, "mesh/nodes")});
    const std::optional<std::string> answer =
        run_command_argv(k_curl_program, call.args, k_mesh_answer_limits, call.wiring, search_trace());
    if (!answer) {
        return std::nullopt;
    }
    // The node list is a text: it ends at its first zero byte.
    std::string nodes(until_zero_byte(*answer));
    if (nodes.empty()) {
        return std::nullopt;
    }
    return nodes;
}

std::string mesh_node_url(std::string_view hub, std::string_view nodes_text, std::string_view node) {
    const JsonDocPtr doc = parse_json(nodes_text);
    if (!doc) {
        trace_json_problem("hub's node list", nodes_text);
        return {};
    }
    yyjson_val* nodes = yyjson_obj_get(yyjson_doc_get_root(doc.get()), "nodes");
    if (!yyjson_is_arr(nodes)) {
        trace_note("hub's node list", "holds no \"nodes\" array");
        return {};
    }
    const std::optional<std::string> node_id = mesh_node_id(nodes, node);
    if (!node_id) {
        return {};
    }
    return join_slash(join_slash(hub, "node"), path_segment(*node_id));
}

SourceAnswer ask_mesh_hub(std::string_view node) {
    trace_stage("mesh hub");
    const std::optional<std::string_view> hub = mesh_hub_setting();
    if (!hub) {
        return as_passed_over(final_miss("unset"), "BOT_MESH_HUB");
    }
    // A hub address with a query, a fragment or credentials would send its list request elsewhere.
    if (!is_valid_base_url(*hub)) {
        return as_passed_over(final_miss("not a valid http:// or https:// address"), "BOT_MESH_HUB");
    }
    const std::optional<std::string> nodes = fetch_mesh_nodes(*hub);
    if (!nodes) {
        return final_miss("the hub gave no node list");
    }
    return final_answer(mesh_node_url(*hub, *nodes, node), "no node fits");
}
