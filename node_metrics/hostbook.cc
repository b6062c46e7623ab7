#include "hostbook.h"

#include <vector>

#include "capacities.h"
#include "command_runner.h"
#include "json_reader.h"
#include "search_trace.h"
#include "settings.h"
#include "text_util.h"

namespace {

// The tool must not take itself for a CGI program.
const std::vector<std::string> k_hostbook_removed_env = {"REQUEST_METHOD", "QUERY_STRING"};

// What the hostbook tool prints for `args`, kept within `capacity`, every byte (a zero byte
// included: the answer is parsed with its length); empty when it cannot be started.
std::string run_hostbook(const std::vector<std::string>& args, std::size_t capacity) {
    std::optional<std::string> answer =
        run_command_argv(hostbook_path(), args, OutputLimits{.capacity = capacity},
                         ChildWiring{.removed_env = k_hostbook_removed_env}, search_trace());
    return answer ? std::move(*answer) : std::string();
}

}  // namespace

SourceAnswer hostbook_get_url(std::string_view answer) {
    constexpr std::string_view not_ok = "no answer with \"ok\": true";
    const JsonDocPtr doc = parse_json(answer);
    if (!doc) {
        trace_json_problem("hostbook answer", answer);
        return ask_next(not_ok);
    }
    yyjson_val* root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_true(yyjson_obj_get(root, "ok"))) {
        return ask_next(not_ok);
    }
    // From here on the answer is final: a server that is not an object gives no url.
    yyjson_val* server = yyjson_obj_get(root, "server");
    return final_answer(
        std::string(string_member(server != nullptr ? server : root, "url").value_or(std::string_view())),
        k_answer_without_url);
}

std::optional<std::string> first_server_url(std::string_view list_answer) {
    const JsonDocPtr doc = parse_json(list_answer);
    if (!doc) {
        trace_json_problem("hostbook answer", list_answer);
        return std::nullopt;
    }
    yyjson_val* servers = yyjson_obj_get(yyjson_doc_get_root(doc.get()), "servers");
    // Only the first server counts, even when it has no usable url.
    const std::optional<std::string_view> url = string_member(yyjson_arr_get_first(servers), "url");
    if (!url || url->empty()) {
        return std::nullopt;
    }
    return std::string(*url);
}

SourceAnswer ask_hostbook_get(std::string_view user, std::string_view node) {
    trace_stage("hostbook get");
    if (user.empty()) {
        return as_passed_over(ask_next("no user known"), "hostbook get");
    }
    return hostbook_get_url(
        run_hostbook({"get", "--uid", std::string(user), "--id", std::string(node)}, k_hostbook_get_capacity));
}

SourceAnswer ask_hostbook_list(std::string_view user) {
    trace_stage("hostbook list");
    constexpr std::string_view no_server = "no first server url";
    if (user.empty()) {
        return ask_next(no_server);
    }
    const std::optional<std::string> url =
        first_server_url(run_hostbook({"list", "--uid", std::string(user)}, k_hostbook_list_capacity));
    if (!url) {
        return ask_next(no_server);
    }
    return found_at(std::string(cut_to_capacity(*url, k_server_url_capacity)));
}
