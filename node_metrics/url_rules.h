// The URL texts node-metrics checks and builds: the url parameter, a base URL that curl may
// be given, a URL as an operator may see it, and percent-encoding.
#pragma once

#include <string>
#include <string_view>

// True when `url` begins with http:// or https:// and holds only ASCII letters, digits and "-./:_".
bool is_valid_url_param(std::string_view url);

// True when `base_url` is http:// or https://, a host (a name or dotted address of ASCII letters,
// digits and "-._", or a bracketed IPv6 address), an optional port of 1 to 5 digits and an optional
// path that begins with '/' and holds no '?', '#', '@', space or control byte; so the
// /sglang_metrics suffix always stays in the path and no credential stands in the URL.
bool is_valid_base_url(std::string_view base_url);

// `url` with whatever stands before an '@' in its authority shown as ***, so a password written
// into a base URL is never printed.
std::string url_without_user_info(std::string_view url);

// `text` with every byte other than ASCII letters, digits and "-._~" written as %XX (upper case).
std::string percent_encode(std::string_view text);
