/*
 * Finds the base URL for one request and hands it to the upstream call. What the request names and
 * what is configured fix an order of sources, which are asked one after the other until one finds
 * the node or ends the search. Each answer is reported to an explained search before it decides
 * the next step. An empty base URL means failure throughout and becomes the 404 answer.
 */
#include "metrics_flow.h"

#include "capacities.h"
#include "cgi_io.h"
#include "hostbook.h"
#include "mesh.h"
#include "metrics_request.h"
#include "node_files.h"
#include "search_trace.h"
#include "settings.h"
#include "text_util.h"
#include "upstream.h"
#include "url_rules.h"

namespace {

// Reports where a source left the search: the base URL it gave, or why it gave none and what
// follows from that.
void report_answer(const SourceAnswer& answer) {
    SearchTrace* trace = search_trace();
    if (trace == nullptr) {
        return;
    }
    if (answer.outcome == SourceOutcome::found) {
        trace->note("outcome", "base URL " + url_without_user_info(answer.base_url));
        return;
    }
    // A source that passes on without a reason, as when the merge of the node files finds nothing,
    // has no outcome to report.
    if (answer.why.empty()) {
        return;
    }
    // In every order the mesh hub is the source that follows one that passes the search on.
    const std::string told = std::string(answer.why) +
                             (answer.outcome == SourceOutcome::final_miss ? ": not found" : ": the mesh hub is asked");
    if (answer.passed_over.empty()) {
        trace->note("outcome", told);
    } else {
        trace->passed_over(answer.passed_over, told);
    }
}

SourceAnswer ask_api_url() {
    trace_stage("BOT_API_URL");
    return final_answer(std::string(api_url_setting().value_or(std::string_view())), "unset");
}

}  // namespace

std::vector<NodeSource> source_order(bool node_named, bool node_files_set, bool user_known) {
    if (node_named) {
        // Without a user, `hostbook get` passes the search on unrun.
        return {node_files_set ? NodeSource::node_files : NodeSource::hostbook_get, NodeSource::mesh_hub};
    }
    // With no node named, configured node files end the search: neither the hub nor BOT_API_URL is
    // tried after them.
    if (node_files_set) {
        return {NodeSource::first_node_file};
    }
    if (user_known) {
        return {NodeSource::hostbook_list, NodeSource::mesh_hub};
    }
    return {NodeSource::api_url};
}

std::string first_base_url(const std::vector<NodeSource>& order, const std::function<SourceAnswer(NodeSource)>& ask) {
    for (const NodeSource source : order) {
        SourceAnswer answer = ask(source);
        report_answer(answer);
        // A final miss leaves here too, with an empty URL, so later sources are not asked.
        if (answer.outcome != SourceOutcome::ask_next) {
            return std::move(answer.base_url);
        }
    }
    return {};
}

std::string resolve_base_url(std::string_view node, std::string_view user) {
    const std::optional<std::string_view> node_files = node_files_setting();
    // The node file cases may dereference node_files because source_order() lists them only when
    // has_value() was true for the same setting.
    const auto ask = [&](NodeSource source) {
        switch (source) {
        case NodeSource::node_files:
            return ask_node_files(*node_files, node);
        case NodeSource::first_node_file:
            return ask_first_node_file(*node_files);
        case NodeSource::hostbook_get:
            return ask_hostbook_get(user, node);
        case NodeSource::hostbook_list:
            return ask_hostbook_list(user);
        case NodeSource::mesh_hub:
            return ask_mesh_hub(node);
        case NodeSource::api_url:
            break;
        }
        return ask_api_url();
    };
    const std::string url = first_base_url(source_order(!node.empty(), node_files.has_value(), !user.empty()), ask);
    // The cut comes after the search, so a URL that is too long is shortened instead of counting
    // as a miss.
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
