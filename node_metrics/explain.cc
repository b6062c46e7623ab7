#include "explain.h"

#include "explain_cli.h"
#include "metrics_flow.h"
#include "search_trace.h"
#include "upstream.h"

int explain_node(const ExplainArgs& args) {
    const MetricsRequest request = metrics_request_for(args.subject, args.id);
    SearchTrace trace("node-metrics", "node", request.node);
    {
        const ScopedSearchTrace listening(trace);
        const std::string user = request_user();
        trace.stage("request");
        trace.note("user (X_USER_ID, else BOT_SINGLE_USER)", user.empty() ? "none" : user);
        trace.note("session id", request.id);
        const std::string base_url = resolve_base_url(request.node, user);
        if (!base_url.empty()) {
            trace.found(true);
            trace.result("base_url", base_url);
            const UpstreamCall upstream = upstream_call(request, base_url);
            // The header lines reach curl on its standard input, never in the call: shown masked.
            std::string input;
            for (std::size_t start = 0; start < upstream.wiring.input.size();) {
                const std::size_t end = upstream.wiring.input.find('\n', start);
                input += (input.empty() ? "" : ", ") + mask_credential_arg(upstream.wiring.input.substr(start, end - start));
                start = end + 1;
            }
            trace.note("header lines on curl's standard input", input.empty() ? "none" : input);
            std::vector<std::string> call = {k_curl_program};
            call.insert(call.end(), upstream.args.begin(), upstream.args.end());
            trace.call(std::move(call));
        }
    }
    return finish_explain(trace, args.json);
}
