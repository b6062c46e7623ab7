#include "metrics_flow.h"

#include "cgi_io.h"
#include "directory_services.h"
#include "json_reader.h"
#include "node_files.h"
#include "request_params.h"
#include "search_trace.h"
#include "text_util.h"

namespace {

constexpr std::size_t k_id_capacity = 256;
constexpr std::size_t k_node_capacity = 256;
constexpr std::size_t k_pwd_capacity = 256;
constexpr std::size_t k_url_capacity = 600;
constexpr std::size_t k_fresh_capacity = 8;
constexpr std::size_t k_base_url_capacity = 1024;

bool member_equals(yyjson_val* element, const char* key, std::string_view node) {
    const std::optional<std::string_view> value = string_member(element, key);
    return value && *value == node;
}

constexpr std::size_t k_ids_shown = 20;

std::size_t count_matches(yyjson_val* array, const char* key, std::string_view node) {
    std::size_t matches = 0;
    std::size_t index = 0;
    std::size_t count = 0;
    yyjson_val* element = nullptr;
    yyjson_arr_foreach(array, index, count, element) {
        matches += member_equals(element, key, node) ? 1 : 0;
    }
    return matches;
}

// The string ids of the first k_ids_shown entries that have one, and how many entries there are.
std::string listed_ids(yyjson_val* array) {
    std::string ids;
    std::size_t shown = 0;
    std::size_t index = 0;
    std::size_t count = 0;
    yyjson_val* element = nullptr;
    yyjson_arr_foreach(array, index, count, element) {
        const std::optional<std::string_view> id = string_member(element, "id");
        if (id && shown < k_ids_shown) {
            ids += (shown++ == 0 ? "" : ", ") + std::string(*id);
        }
    }
    return (ids.empty() ? "no entry has a string id" : ids) + " (" + std::to_string(yyjson_arr_size(array)) +
           " entries; up to " + std::to_string(k_ids_shown) + " ids shown)";
}

// For an explained search: which entry a lookup by `node` takes when several match, or the
// ids there are when none does.
void trace_lookup(yyjson_val* array, std::string_view node) {
    SearchTrace* trace = search_trace();
    if (trace == nullptr) {
        return;
    }
    for (const char* key : {"id", "name"}) {
        const std::size_t matches = count_matches(array, key, node);
        if (matches > 1) {
            trace->note("duplicate " + std::string(key), std::to_string(matches) + " entries have the " + key + " \"" +
                                                             std::string(node) + "\": the first of them is used");
        }
        if (matches > 0) {
            return;
        }
    }
    trace->note("ids found", listed_ids(array));
}

// The first element whose id is `node`, else the first whose name is; elements that are not
// objects never match.
yyjson_val* find_node(yyjson_val* array, std::string_view node) {
    trace_lookup(array, node);
    for (const char* key : {"id", "name"}) {
        std::size_t index = 0;
        std::size_t count = 0;
        yyjson_val* element = nullptr;
        yyjson_arr_foreach(array, index, count, element) {
            if (member_equals(element, key, node)) {
                return element;
            }
        }
    }
    return nullptr;
}

// `text` as one URL path segment: percent-encoded as the id parameter is, and "." or ".." with
// their dots encoded too, so that nothing in it, dot steps included, changes what is fetched.
std::string path_segment(std::string_view text) {
    std::string segment = percent_encode(text);
    if (segment == "." || segment == "..") {
        return segment == "." ? "%2E" : "%2E%2E";
    }
    return segment;
}

std::string text_or_empty(const std::optional<std::string_view>& text) {
    return text ? std::string(*text) : std::string();
}

// The merged node list of BOT_NODE_FILES; nothing when the merge finds nothing.
std::optional<std::string> merged_node_files(std::string_view list) {
    trace_stage("node files");
    trace_note("BOT_NODE_FILES", list);
    std::optional<std::string> merged = merge_node_files(list);
    if (SearchTrace* trace = search_trace()) {
        trace->note("merged node list", merged ? std::to_string(merged->size()) + " bytes" : "nothing found");
    }
    return merged;
}

// Reports the base URL that a source gave, or `when_empty`.
void trace_base_url(std::string_view url, std::string_view when_empty) {
    if (SearchTrace* trace = search_trace()) {
        trace->note("outcome", url.empty() ? std::string(when_empty) : "base URL " + url_without_user_info(url));
    }
}

// Reports where a source that may pass the search on left it: its url (an empty one is final),
// or `when_none` when the next source is asked.
void trace_source_outcome(const std::optional<std::string_view>& url, std::string_view when_none) {
    if (!url) {
        trace_note("outcome", when_none);
        return;
    }
    trace_base_url(*url, "final, without a url: not found");
}

// The hub's URL for `node` (the first node when empty); empty when no hub is set or it knows none.
std::string mesh_base_url(std::string_view node) {
    trace_stage("mesh hub");
    const std::optional<std::string_view> hub = mesh_hub_setting();
    if (!hub) {
        trace_passed_over("BOT_MESH_HUB", "unset: not found");
        return {};
    }
    // A hub address with a query, a fragment or credentials would send its list request elsewhere.
    if (!is_valid_base_url(*hub)) {
        trace_passed_over("BOT_MESH_HUB", "not a valid http:// or https:// address: not found");
        return {};
    }
    const std::optional<std::string> nodes = fetch_mesh_nodes();
    std::string url = nodes ? mesh_node_url(*hub, *nodes, node) : std::string();
    trace_base_url(url, nodes ? "no node fits: not found" : "the hub gave no node list: not found");
    return url;
}

std::string resolve_named_node(std::string_view node, std::string_view user) {
    if (const std::optional<std::string_view> list = node_files_setting()) {
        if (const std::optional<std::string> merged = merged_node_files(*list)) {
            std::optional<std::string> url = node_file_url(*merged, node);
            trace_source_outcome(url, "no entry has this id or name (or the list is not valid JSON): the mesh hub is asked");
            if (url) {
                return std::move(*url);
            }
        }
    } else if (!user.empty()) {
        trace_stage("hostbook get");
        std::optional<std::string> url = hostbook_get_url(hostbook_get_answer(user, node));
        trace_source_outcome(url, "no answer with \"ok\": true: the mesh hub is asked");
        if (url) {
            return std::move(*url);
        }
    } else {
        trace_stage("hostbook get");
        trace_passed_over("hostbook get", "no user known: the mesh hub is asked");
    }
    return mesh_base_url(node);
}

std::string resolve_default_node(std::string_view user) {
    if (const std::optional<std::string_view> list = node_files_setting()) {
        const std::optional<std::string> merged = merged_node_files(*list);
        std::string url = merged ? first_node_file_url(*merged) : std::string();
        trace_base_url(url, "no first entry with a url: not found");
        return url;
    }
    if (!user.empty()) {
        trace_stage("hostbook list");
        std::optional<std::string> url = hostbook_first_server_url(user);
        trace_source_outcome(url, "no first server url: the mesh hub is asked");
        if (url) {
            return std::move(*url);
        }
        return mesh_base_url({});
    }
    trace_stage("BOT_API_URL");
    const std::string url(env_value("BOT_API_URL").value_or(std::string_view()));
    trace_base_url(url, "unset: not found");
    return url;
}

}  // namespace

MetricsRequest read_metrics_request() {
    MetricsRequest request;
    request.id = query_param("id", k_id_capacity);
    if (request.id.empty()) {
        request.id = query_param("session", k_id_capacity);
    }
    request.node = query_param("node", k_node_capacity);
    request.pwd = query_param("pwd", k_pwd_capacity);
    request.url = query_param("url", k_url_capacity);
    request.fresh = query_param("fresh", k_fresh_capacity);
    return request;
}

MetricsRequest metrics_request_for(std::string_view node, std::string_view id) {
    MetricsRequest request;
    request.node = cut_to_capacity(node, k_node_capacity);
    request.id = cut_to_capacity(id, k_id_capacity);
    return request;
}

std::string request_user() {
    return std::string(env_value("X_USER_ID").value_or(env_value("BOT_SINGLE_USER").value_or(std::string_view())));
}

std::optional<std::string> node_file_url(std::string_view merged, std::string_view node) {
    const JsonDocPtr doc = parse_json(merged);
    if (!doc) {
        trace_json_problem("merged node list", merged);
        return std::nullopt;
    }
    yyjson_val* entry = find_node(yyjson_doc_get_root(doc.get()), node);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return text_or_empty(string_member(entry, "url"));
}

std::string first_node_file_url(std::string_view merged) {
    const JsonDocPtr doc = parse_json(merged);
    if (!doc) {
        trace_json_problem("merged node list", merged);
        return {};
    }
    return text_or_empty(string_member(yyjson_arr_get_first(yyjson_doc_get_root(doc.get())), "url"));
}

std::optional<std::string> hostbook_get_url(std::string_view answer) {
    const JsonDocPtr doc = parse_json(answer);
    if (!doc) {
        trace_json_problem("hostbook answer", answer);
        return std::nullopt;
    }
    yyjson_val* root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_true(yyjson_obj_get(root, "ok"))) {
        return std::nullopt;
    }
    // From here on the answer is final: a server that is not an object gives no url.
    yyjson_val* server = yyjson_obj_get(root, "server");
    return text_or_empty(string_member(server != nullptr ? server : root, "url"));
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
    std::string node_id;
    if (node.empty()) {
        if (yyjson_arr_size(nodes) == 0) {
            return {};
        }
        node_id = text_or_empty(string_member(yyjson_arr_get_first(nodes), "id"));
    } else {
        yyjson_val* entry = find_node(nodes, node);
        if (entry == nullptr) {
            return {};
        }
        node_id = std::string(string_member(entry, "id").value_or(node));
    }
    return std::string(hub) + "/node/" + path_segment(node_id);
}

std::string resolve_base_url(std::string_view node, std::string_view user) {
    const std::string url = node.empty() ? resolve_default_node(user) : resolve_named_node(node, user);
    return std::string(cut_to_capacity(url, k_base_url_capacity));
}

void run_metrics_request() {
    const MetricsRequest request = read_metrics_request();
    const std::string base_url = resolve_base_url(request.node, request_user());
    if (base_url.empty()) {
        write_json_error("404 Not Found", "node not found or access denied");
        return;
    }
    call_upstream(request, base_url);
}
