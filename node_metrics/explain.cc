/*
 * Replays the resolution of one node and prints how it went, without calling the node.
 * explain_node turns the command line into a request, lets resolve_base_url ask the sources while
 * a trace listens, and ends either with advice on what to set or with the curl call that a request
 * would make. The check for a broken node list has to run before the listening starts; its result
 * is kept for the advice.
 */
#include "explain.h"

#include "explain_cli.h"
#include "metrics_flow.h"
#include "metrics_request.h"
#include "node_files.h"
#include "search_trace.h"
#include "settings.h"
#include "text_util.h"
#include "upstream.h"
#include "url_rules.h"

std::string masked_header_lines(std::string_view input) {
    std::string shown;
    for_each_list_piece(input, "\n", [&](std::string_view line) {
        // An empty piece, such as one after a final line feed, must add neither text nor a
        // separator.
        if (!line.empty()) {
            shown += (shown.empty() ? "" : ", ") + mask_credential_arg(line);
        }
        return true;
    });
    return shown.empty() ? "none" : shown;
}

namespace {

// True when node files are set and their merged list is not valid JSON, which hides every node
// of every file. Asked before the trace listens, so the files' reports are not doubled.
bool node_list_broken() {
    const std::optional<std::string_view> list = node_files_setting();
    if (!list) {
        return false;
    }
    const std::optional<std::string> merged = merge_node_files(*list);
    // When the merge gives nothing at all, the list does not count as broken and the advice
    // depends on the other settings.
    return merged && json_syntax_problem(*merged).has_value();
}

// Where an operator looks next when no source gave a base URL, by the sources that were asked.
std::string_view next_step(std::string_view node, std::string_view user, bool node_list_broken) {
    const bool node_files = node_files_setting().has_value();
    // The parameter hides the function of the same name, so nothing is merged again here. This
    // case goes first because advice about ids or users is of no use while the whole list is
    // unreadable.
    if (node_list_broken) {
        return "the node file whose JSON error is named above: no node in any file can be found until it is fixed";
    }
    if (!node.empty()) {
        if (node_files) {
            return "an entry with this id or name and a string \"url\" in a file of BOT_NODE_FILES (JSON errors and the "
                   "ids found are listed above), or this node in the hub's list (BOT_MESH_HUB)";
        }
        if (!user.empty()) {
            return "the user's servers in the hostbook registry (\"hostbook get\" must print \"ok\": true and a url), "
                   "or this node in the hub's list (BOT_MESH_HUB)";
        }
        return "X_USER_ID or BOT_SINGLE_USER, so the hostbook registry is asked, or BOT_MESH_HUB with this node in its list";
    }
    if (node_files) {
        return "the first entry of the files of BOT_NODE_FILES must have a string \"url\"";
    }
    if (!user.empty()) {
        return "the user's first server in the hostbook registry (\"hostbook list\"), or BOT_MESH_HUB and its first node";
    }
    return "BOT_API_URL, the address asked when neither a node nor a user is given";
}

}  // namespace

int explain_node(const ExplainArgs& args) {
    const MetricsRequest request = metrics_request_for(args.subject, args.id);
    SearchTrace trace("node-metrics", "node", request.node);
    const bool broken = node_list_broken();
    {
        // The sources asked within this block report to `trace` through this object, so it must
        // exist before resolve_base_url runs.
        const ScopedSearchTrace listening(trace);
        const std::string user = request_user();
        trace.stage("request");
        trace.note("user (X_USER_ID, else BOT_SINGLE_USER)", user.empty() ? "none" : user);
        trace.note("session id", request.id);
        const std::string base_url = resolve_base_url(request.node, user);
        if (base_url.empty()) {
            trace.next_step(next_step(request.node, user, broken));
        } else {
            // Set before the URL is checked: an address that was resolved but is not valid still
            // counts as found, and the note below tells what a request would do with it.
            trace.found(true);
            if (!is_valid_base_url(base_url)) {
                // A user name is one of the reasons for a refusal, so the refused URL is shown
                // without that part; a valid one is shown whole.
                trace.result("base_url", url_without_user_info(base_url));
                trace.note("base URL", "not a valid http:// or https:// URL (a query, fragment, user name, space or control "
                                       "byte in it?): a request answers 502 and curl is not run");
                return finish_explain(trace, args.json);
            }
            trace.result("base_url", base_url);
            const CurlCall upstream = upstream_call(request, base_url);
            // The header lines reach curl on its standard input, never in the call: shown masked.
            trace.note("header lines on curl's standard input", masked_header_lines(upstream.wiring.input));
            // The program name goes first, then its arguments in order; the call is only handed to
            // the trace, not run.
            std::vector<std::string> call = {k_curl_program};
            call.insert(call.end(), upstream.args.begin(), upstream.args.end());
            trace.call(std::move(call));
        }
    }
    return finish_explain(trace, args.json);
}
