/*
 * Picks the caller's token out of the request's environment and turns a fetch request into curl's
 * arguments and standard input. A token passes a shape test and a control-byte test before it is
 * returned, with the Authorization header tried ahead of the cookie. The header line builders only
 * join text, so their input must already be free of line breaks.
 */
#include "curl_call.h"

#include <algorithm>

#include "capacities.h"
#include "cgi_io.h"
#include "text_util.h"

namespace {

constexpr std::string_view k_token_cookie = "kx_token=";

// The value of the first kx_token cookie that starts the header or follows ' ' or ';'.
std::optional<std::string_view> token_cookie_value(std::string_view cookies) {
    // Resuming one byte further on passes over a match inside a longer name: in "xkx_token=a;
    // kx_token=b" the match at 1 follows 'x' and is skipped, the one at 13 follows a space and
    // counts.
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
    // The cut comes first, so a control byte beyond it does not reject the token.
    const std::string kept = std::string(cut_to_capacity(token, k_token_capacity));
    if (!is_header_safe(kept)) {
        return std::nullopt;
    }
    return kept;
}

}  // namespace

bool looks_like_token(std::string_view text) {
    return std::count(text.begin(), text.end(), '.') >= 2;
}

bool is_header_safe(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, bytes from 128 up would compare as negative and be refused as
        // below 32; the cast lets them through.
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
    // Only the first kx_token cookie is considered; if it fails a test below, a later one is not
    // tried.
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

std::string password_header_line(std::string_view password) {
    return "X-Bot-Password: " + std::string(password);
}

std::string bearer_header_line(std::string_view token) {
    return "Authorization: Bearer " + std::string(token);
}

CurlCall curl_call(const CurlRequest& request) {
    // curl honours -q only as its first argument, so nothing may be put ahead of it.
    CurlCall call{
        {"-q", "-s", "--http1.1", "--proto", "=http,https", "--globoff", "--max-time", std::string(request.max_time)},
        ChildWiring{.time_limit = std::nullopt}};
    if (request.fail_on_error_status) {
        call.args.push_back("-f");
    }
    if (!request.header_lines.empty()) {
        call.args.push_back("-H");
        call.args.push_back("@-");
    }
    for (const std::string& line : request.header_lines) {
        call.wiring.input += line;
        call.wiring.input += '\n';
    }
    // Behind --url even a text such as "-u" is taken as the URL and not as an option.
    call.args.push_back("--url");
    call.args.push_back(request.url);
    if (!request.write_out.empty()) {
        call.args.push_back("-w");
        call.args.push_back(std::string(request.write_out));
    }
    return call;
}
