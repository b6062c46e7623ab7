/*
 * Checks and rewrites URLs as plain text, without resolving names or decoding escapes. A base URL
 * is checked from left to right: scheme, host, port and path each take their part from the front
 * and leave the rest to the next step, and the first part that does not fit refuses the whole. The
 * url parameter gets a simpler test of its prefix and characters.
 */
#include "url_rules.h"

#include <algorithm>
#include <optional>

#include "capacities.h"
#include "text_util.h"

namespace {

// How many bytes at the start of `text` satisfy `pred`.
template <typename Pred>
std::size_t leading_count(std::string_view text, Pred pred) {
    return static_cast<std::size_t>(std::find_if_not(text.begin(), text.end(), pred) - text.begin());
}

bool is_host_name_char(char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
}

// Only the characters are checked, not the form of the address. '%' is not among them, so an
// address with a zone such as [::1%25eth0] is refused.
bool is_ipv6_char(char c) {
    return hex_digit_value(c) >= 0 || c == ':' || c == '.';
}

// The length of the host at the start of `rest`: a name, or an IPv6 address in brackets; 0 when
// there is none.
std::size_t host_length(std::string_view rest) {
    if (rest.starts_with('[')) {
        const std::size_t address = leading_count(rest.substr(1), is_ipv6_char);
        // The length includes both brackets: "[::1]:8080" has 3 address characters, so 5 is
        // returned and ":8080" is left for the port.
        return address > 0 && rest.substr(1 + address).starts_with(']') ? address + 2 : 0;
    }
    return leading_count(rest, is_host_name_char);
}

// `rest` after an optional ":<digits>" port; nothing when a port is malformed.
std::optional<std::string_view> after_port(std::string_view rest) {
    if (!rest.starts_with(':')) {
        return rest;
    }
    rest.remove_prefix(1);
    const std::size_t digits = leading_count(rest, is_ascii_digit);
    if (digits == 0 || digits > k_max_port_digits) {
        return std::nullopt;
    }
    // What follows the digits is not judged here: ":8a" returns "a", which the caller refuses
    // because a path must be empty or begin with '/'.
    return rest.substr(digits);
}

bool is_base_path_char(char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fail the comparison
    // with ' '.
    const auto byte = static_cast<unsigned char>(c);
    return byte > ' ' && byte != 127 && c != '?' && c != '#' && c != '@';
}

std::optional<std::string_view> after_scheme(std::string_view url) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (url.starts_with(scheme)) {
            return url.substr(scheme.size());
        }
    }
    return std::nullopt;
}

}  // namespace

bool is_valid_url_param(std::string_view url) {
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
        return false;
    }
    return std::all_of(url.begin(), url.end(), [](char c) {
        return is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
    });
}

bool is_valid_base_url(std::string_view base_url) {
    const std::optional<std::string_view> authority = after_scheme(base_url);
    if (!authority) {
        return false;
    }
    const std::size_t host = host_length(*authority);
    if (host == 0) {
        return false;
    }
    const std::optional<std::string_view> path = after_port(authority->substr(host));
    // The optional is tested before it is dereferenced. User info often fails earlier: in "u:p@h/"
    // the host is "u" and the port has no digits, so there is no path.
    return path && (path->empty() || path->starts_with('/')) &&
           std::all_of(path->begin(), path->end(), is_base_path_char);
}

std::string url_without_user_info(std::string_view url) {
    const std::size_t authority = url.find("://");
    if (authority == std::string_view::npos) {
        return std::string(url);
    }
    const std::size_t start = authority + 3;
    // Only the part before the first '/' is searched, so an '@' in the path is left alone. Without
    // a '/', the length computed from npos is still huge, and substr cuts it to the end.
    const std::string_view rest = url.substr(start, url.find('/', start) - start);
    const std::size_t at = rest.rfind('@');
    if (at == std::string_view::npos) {
        return std::string(url);
    }
    return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

std::string percent_encode(std::string_view text) {
    static constexpr char k_hex_digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += c;
        } else {
            // A negative char would give a negative table index; as unsigned, 0xC3 splits into 12
            // and 3 and becomes %C3.
            const auto byte = static_cast<unsigned char>(c);
            encoded += '%';
            encoded += k_hex_digits[byte >> 4];
            encoded += k_hex_digits[byte & 0xF];
        }
    }
    return encoded;
}
