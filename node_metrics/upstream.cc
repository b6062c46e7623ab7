#include "upstream.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "cgi_io.h"
#include "command_runner.h"
#include "directory_services.h"
#include "text_util.h"

namespace {

constexpr std::string_view k_status_marker = "\nKXHTTPSTATUS:";
// The marker and the code after it stand within the last bytes of curl's output.
constexpr std::size_t k_marker_window = 22;
// A node body larger than this is not relayed, so no node can make a request hold more memory.
constexpr std::size_t k_max_relayed_body = 64u << 20;
// The largest output that can hold a relayable body: the body, the marker and the code.
constexpr std::size_t k_max_kept_output = k_max_relayed_body + k_marker_window;
constexpr std::string_view k_bad_gateway = "502 Bad Gateway";

std::string percent_encode(std::string_view text) {
    static constexpr char k_hex_digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            encoded += '%';
            encoded += k_hex_digits[byte >> 4];
            encoded += k_hex_digits[byte & 0xF];
        }
    }
    return encoded;
}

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

// Up to k_max_kept_output + 1 bytes of curl's output (one more than a relayable answer can
// have), with one spare byte after the `used` bytes. The block is taken whole at once: its pages
// are given only as bytes arrive, so a small answer costs no more and a large one is never
// copied to grow. Null when the block cannot be had.
std::unique_ptr<char[]> read_all_output(CommandStream& stream, std::size_t& used) {
    constexpr std::size_t k_block_size = k_max_kept_output + 2;
    std::unique_ptr<char[]> block(new (std::nothrow) char[k_block_size]);
    used = 0;
    if (!block) {
        return block;
    }
    while (used <= k_max_kept_output) {
        const std::size_t count = stream.read(block.get() + used, k_block_size - 1 - used);
        if (count == 0) {
            break;
        }
        used += count;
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

bool is_valid_url_param(std::string_view url) {
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
        return false;
    }
    return std::all_of(url.begin(), url.end(), [](char c) {
        return is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
    });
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
        headers.push_back("X-Bot-Password: " + *password);
    }
    // The caller's own token goes only to nodes of the mesh; elsewhere the password is the bearer token.
    if (is_hub_node_url(base_url, mesh_hub_setting())) {
        if (const std::optional<std::string> token = caller_token()) {
            headers.push_back("Authorization: Bearer " + *token);
        }
    } else if (password) {
        headers.push_back("Authorization: Bearer " + *password);
    }
    return headers;
}

std::vector<std::string> upstream_curl_args(const std::vector<std::string>& headers, const std::string& url) {
    std::vector<std::string> args = curl_leading_args("20");
    for (std::string& arg : curl_header_args(headers)) {
        args.push_back(std::move(arg));
    }
    args.push_back("--url");
    args.push_back(url);
    args.push_back("-w");
    args.push_back("\\nKXHTTPSTATUS:%{http_code}");
    return args;
}

UpstreamCall upstream_call(const MetricsRequest& request, std::string_view base_url) {
    const std::string url = std::string(base_url) + "/sglang_metrics?" + upstream_query(request);
    const std::vector<std::string> headers = credential_headers(base_url, request_password(request.pwd));
    return UpstreamCall{upstream_curl_args(headers, url), curl_wiring(headers)};
}

RelayAnswer relay_answer(std::string_view curl_output) {
    const std::optional<StatusMarker> marker = find_status_marker(curl_output);
    const std::string_view body = marker ? curl_output.substr(0, marker->position) : curl_output;
    const bool node_error = marker && marker->code > 0 && marker->code != 200;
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
    UpstreamCall call = upstream_call(request, base_url);
    CommandStreamPtr stream = open_command_argv(k_curl_program, call.args, call.wiring);
    if (!stream) {
        write_json_error(k_bad_gateway, "upstream failed");
        return;
    }
    std::size_t used = 0;
    const std::unique_ptr<char[]> output = read_all_output(*stream, used);
    // Output left unread (an answer too large, or no block to read it into) ends curl at once.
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
