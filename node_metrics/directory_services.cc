#include "directory_services.h"

#include <algorithm>
#include <vector>

#include "command_runner.h"
#include "json_reader.h"
#include "cgi_io.h"
#include "search_trace.h"
#include "text_util.h"

namespace {

constexpr std::size_t k_hostbook_path_capacity = 512;
constexpr std::size_t k_token_capacity = 8192;
constexpr std::size_t k_server_url_capacity = 1024;
constexpr std::size_t k_hostbook_list_capacity = 16384;
constexpr std::size_t k_hostbook_get_capacity = 8192;
// The hub's node list, its terminator included, must stay within 4 MiB; it is read in pieces
// of 4096 bytes and a piece that would not fit is dropped.
constexpr OutputLimits k_mesh_answer_limits{.capacity = 4194304, .piece_size = 4096, .whole_pieces = true};
constexpr std::string_view k_token_cookie = "kx_token=";

// The tool must not take itself for a CGI program.
const std::vector<std::string> k_hostbook_removed_env = {"REQUEST_METHOD", "QUERY_STRING"};

std::string g_hostbook_path;

// The value of the first kx_token cookie that starts the header or follows ' ' or ';'.
std::optional<std::string_view> token_cookie_value(std::string_view cookies) {
    for (std::size_t at = cookies.find(k_token_cookie); at != std::string_view::npos;
         at = cookies.find(k_token_cookie, at + 1)) {
        if (at == 0 || cookies[at - 1] == ' ' || cookies[at - 1] == ';') {
            const std::string_view rest = cookies.substr(at + k_token_cookie.size());
            return rest.substr(0, rest.find(';'));
        }
    }
    return std::nullopt;
}

std::optional<std::string> header_safe_token(std::string_view token) {
    const std::string kept = std::string(cut_to_capacity(token, k_token_capacity));
    if (!is_header_safe(kept)) {
        return std::nullopt;
    }
    return kept;
}

// HOSTBOOK_BIN (cut to 511 bytes) or tools/hostbook.exe, decided on first use for the whole process.
const std::string& hostbook_path() {
    if (g_hostbook_path.empty()) {
        const std::optional<std::string_view> configured = env_value("HOSTBOOK_BIN");
        g_hostbook_path = configured ? std::string(cut_to_capacity(*configured, k_hostbook_path_capacity))
                                     : join_path("tools", "hostbook.exe");
    }
    return g_hostbook_path;
}

// What the hostbook tool prints for `args`, kept within `capacity`, every byte (a zero byte
// included: the answer is parsed with its length); empty when it cannot be started.
std::string run_hostbook(const std::vector<std::string>& args, std::size_t capacity) {
    std::optional<std::string> answer =
        run_command_argv(hostbook_path(), args, OutputLimits{.capacity = capacity},
                         ChildWiring{.removed_env = k_hostbook_removed_env}, search_trace());
    return answer ? std::move(*answer) : std::string();
}

}  // namespace

std::optional<std::string_view> mesh_hub_setting() {
    return env_value("BOT_MESH_HUB");
}

bool looks_like_token(std::string_view text) {
    return std::count(text.begin(), text.end(), '.') >= 2;
}

bool is_header_safe(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 32 || byte == 127;
    });
}

std::optional<std::string> caller_token() {
    if (const std::optional<std::string_view> authorization = env_value("HTTP_AUTHORIZATION")) {
        const std::optional<std::string_view> candidate = bearer_credential(*authorization);
        // A candidate with a control byte counts as absent, exactly as one without the token shape.
        if (candidate && looks_like_token(*candidate)) {
            if (std::optional<std::string> token = header_safe_token(*candidate)) {
                return token;
            }
        }
    }
    const std::optional<std::string_view> cookies = env_value("HTTP_COOKIE");
    if (!cookies) {
        return std::nullopt;
    }
    const std::optional<std::string_view> value = token_cookie_value(*cookies);
    if (!value) {
        return std::nullopt;
    }
    // The cookie value is cut before its shape is judged.
    const std::string_view kept = cut_to_capacity(*value, k_token_capacity);
    if (!looks_like_token(kept)) {
        return std::nullopt;
    }
    return header_safe_token(kept);
}

std::vector<std::string> curl_leading_args(std::string_view max_time) {
    return {"-q", "-s", "--http1.1", "--proto", "=http,https", "--globoff", "--max-time", std::string(max_time)};
}

std::vector<std::string> curl_header_args(const std::vector<std::string>& headers) {
    if (headers.empty()) {
        return {};
    }
    return {"-H", "@-"};
}

ChildWiring curl_wiring(const std::vector<std::string>& headers) {
    ChildWiring wiring{.time_limit = std::nullopt};
    for (const std::string& header : headers) {
        wiring.input += header;
        wiring.input += '\n';
    }
    return wiring;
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

std::optional<std::string> hostbook_first_server_url(std::string_view user) {
    if (user.empty()) {
        return std::nullopt;
    }
    const std::string answer = run_hostbook({"list", "--uid", std::string(user)}, k_hostbook_list_capacity);
    const std::optional<std::string> url = first_server_url(answer);
    if (!url) {
        return std::nullopt;
    }
    return std::string(cut_to_capacity(*url, k_server_url_capacity));
}

std::string hostbook_get_answer(std::string_view user, std::string_view node) {
    return run_hostbook({"get", "--uid", std::string(user), "--id", std::string(node)}, k_hostbook_get_capacity);
}

std::optional<std::string> fetch_mesh_nodes() {
    const std::optional<std::string_view> hub = mesh_hub_setting();
    if (!hub) {
        return std::nullopt;
    }
    std::vector<std::string> headers;
    if (const std::optional<std::string> token = caller_token()) {
        headers.push_back("Authorization: Bearer " + *token);
    }
    std::vector<std::string> args = curl_leading_args("1.5");
    args.push_back("-f");
    for (std::string& arg : curl_header_args(headers)) {
        args.push_back(std::move(arg));
    }
    args.push_back("--url");
    args.push_back(std::string(*hub) + "/mesh/nodes");
    const std::optional<std::string> answer =
        run_command_argv("curl", args, k_mesh_answer_limits, curl_wiring(headers), search_trace());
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
