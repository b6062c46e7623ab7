#include "upstream.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "capacities.h"
#include "cgi_io.h"
#include "command_runner.h"
#include "curl_call.h"
#include "settings.h"
#include "text_util.h"
#include "url_rules.h"

namespace {

constexpr std::string_view k_status_marker = "\nKXHTTPSTATUS:";
// The marker and the code after it stand within the last bytes of curl's output.
constexpr std::size_t k_marker_window = 22;
// The largest output that can hold a relayable body: the body, the marker and the code.
constexpr std::size_t k_max_kept_output = k_max_relayed_body + k_marker_window;
constexpr std::string_view k_bad_gateway = "502 Bad Gateway";
// The answer buffer starts small and doubles whenever less than a read's worth is free, up to
// the largest output that is kept (one byte more than a relayable answer, and a spare byte).
constexpr std::size_t k_first_block_size = 16384;
constexpr std::size_t k_min_free_bytes = 4096;
constexpr std::size_t k_last_block_size = k_max_kept_output + 2;
constexpr int k_lowest_relayed_status = 200;
constexpr int k_highest_relayed_status = 599;

struct StatusMarker {
    std::size_t position = 0;
    int code = 0;
};

// The last marker that begins within the final k_marker_window bytes, and the code after it.
std::optional<StatusMarker> find_status_marker(std::string_view output) {
    if (output.size() < k_status_marker.size()) {
        return std::nullopt;
    }
    const std::size_t window_start = std::max(output.size(), k_marker_window) - k_marker_window;
    for (std::size_t p = output.size() - k_status_marker.size() + 1; p-- > window_start;) {
        if (output.substr(p, k_status_marker.size()) == k_status_marker) {
            // Like atoi: white space, a sign, digits up to the first other byte, 0 without digits.
            const std::string code_text(output.substr(p + k_status_marker.size()));
            return StatusMarker{p, static_cast<int>(std::strtol(code_text.c_str(), nullptr, 10))};
        }
    }
    return std::nullopt;
}

struct FreeBlock {
    void operator()(char* block) const { std::free(block); }
};
using OutputBlock = std::unique_ptr<char, FreeBlock>;

// Doubles `block` (up to the last size) once less than k_min_free_bytes follow the `used` bytes;
// false when it had to grow and could not.
bool make_room(OutputBlock& block, std::size_t& capacity, std::size_t used) {
    if (capacity - used >= k_min_free_bytes || capacity == k_last_block_size) {
        return true;
    }
    const std::size_t grown = std::min(capacity * 2, k_last_block_size);
    // realloc moves a large block by remapping its pages, so growing never copies the answer.
    char* moved = static_cast<char*>(std::realloc(block.get(), grown));
    if (moved == nullptr) {
        return false;
    }
    static_cast<void>(block.release());
    block.reset(moved);
    capacity = grown;
    return true;
}

// Up to k_max_kept_output + 1 bytes of curl's output (one more than a relayable answer can
// have), with one spare byte after the `used` bytes. Memory is taken as the answer grows, so a
// small answer costs little under any memory limit. Null when the memory cannot be had.
OutputBlock read_all_output(CommandStream& stream, std::size_t& used) {
    std::size_t capacity = k_first_block_size;
    OutputBlock block(static_cast<char*>(std::malloc(capacity)));
    used = 0;
    while (block && used <= k_max_kept_output) {
        const std::size_t count = stream.read(block.get() + used, capacity - 1 - used);
        if (count == 0) {
            break;
        }
        used += count;
        if (!make_room(block, capacity, used)) {
            block.reset();
        }
    }
    return block;
}

}  // namespace

std::optional<std::string> request_password(std::string_view pwd) {
    // A pwd with a control byte counts as not given, so the header is used when it is clean.
    if (!pwd.empty() && is_header_safe(pwd)) {
        return std::string(pwd);
    }
    const std::optional<std::string_view> header = env_value("HTTP_X_BOT_PASSWORD");
    if (!header || !is_header_safe(*header)) {
        return std::nullopt;
    }
    return std::string(*header);
}

std::string upstream_query(const MetricsRequest& request) {
    std::string query = "id=" + percent_encode(request.id);
    if (!request.url.empty()) {
        query += "&url=" + request.url;  // its characters need no encoding once checked
    }
    if (request.fresh == "1") {
        query += "&fresh=1";
    }
    return query;
}

bool is_hub_node_url(std::string_view base_url, std::optional<std::string_view> hub) {
    return hub && base_url.starts_with(*hub) && base_url.substr(hub->size()).starts_with("/node/");
}

std::vector<std::string> credential_headers(std::string_view base_url, const std::optional<std::string>& password) {
    std::vector<std::string> headers;
    if (password) {
        headers.push_back(password_header_line(*password));
    }
    // The caller's own token goes only to nodes of the mesh; elsewhere the password is the bearer token.
    if (is_hub_node_url(base_url, mesh_hub_setting())) {
        if (const std::optional<std::string> token = caller_token()) {
            headers.push_back(bearer_header_line(*token));
        }
    } else if (password) {
        headers.push_back(bearer_header_line(*password));
    }
    return headers;
}

CurlCall upstream_call(const MetricsRequest& request, std::string_view base_url) {
    return curl_call(CurlRequest{
        .max_time = "20",
        .header_lines = credential_headers(base_url, request_password(request.pwd)),
        .url = join_slash(base_url, "sglang_metrics") + "?" + upstream_query(request),
        .write_out = "\\nKXHTTPSTATUS:%{http_code}",
    });
}

RelayAnswer relay_answer(std::string_view curl_output) {
    const std::optional<StatusMarker> marker = find_status_marker(curl_output);
    const std::string_view body = marker ? curl_output.substr(0, marker->position) : curl_output;
    const bool node_error = marker && marker->code > 0 && marker->code != 200;
    if (node_error && (marker->code < k_lowest_relayed_status || marker->code > k_highest_relayed_status)) {
        return RelayAnswer{std::string(k_bad_gateway), {}, false, "upstream failed"};
    }
    RelayAnswer answer;
    if (node_error) {
        answer.status = std::to_string(marker->code);
    }
    if (body.size() > k_max_relayed_body) {
        return RelayAnswer{std::string(k_bad_gateway), {}, false, "response too large"};
    }
    if (body.empty()) {
        // An empty answer is no success: without an error status of the node's own, it is a bad gateway.
        if (!node_error) {
            answer.status = k_bad_gateway;
        }
        answer.error = "empty response";
        return answer;
    }
    answer.body = body;
    answer.append_line_feed = body.back() != '\n';
    return answer;
}

void call_upstream(const MetricsRequest& request, std::string_view base_url) {
    if (!request.url.empty() && !is_valid_url_param(request.url)) {
        write_json_error("400 Bad Request", "invalid url");
        return;
    }
    // Answered as curl answers a URL it cannot use, without handing it to curl.
    if (!is_valid_base_url(base_url)) {
        write_json_error(k_bad_gateway, "empty response");
        return;
    }
    const CurlCall call = upstream_call(request, base_url);
    CommandStreamPtr stream = open_command_argv(k_curl_program, call.args, call.wiring);
    if (!stream) {
        write_json_error(k_bad_gateway, "upstream failed");
        return;
    }
    std::size_t used = 0;
    const OutputBlock output = read_all_output(*stream, used);
    // Output left unread (an answer too large, or no memory to read it into) ends curl at once.
    close_command(std::move(stream));
    if (!output) {
        write_json_error(k_bad_gateway, "upstream failed");
        return;
    }
    const RelayAnswer answer = relay_answer(std::string_view(output.get(), used));
    if (!answer.error.empty()) {
        write_json_error(answer.status, answer.error);
        return;
    }
    std::string_view body = answer.body;
    if (answer.append_line_feed) {
        // A relayed body starts the block and ends before `used`, so the byte after it is free
        // to take the line feed without copying the body.
        output.get()[body.size()] = '\n';
        body = std::string_view(output.get(), body.size() + 1);
    }
    write_cgi_answer(answer.status, k_json_utf8_type, body);
}
