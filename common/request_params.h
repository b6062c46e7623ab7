// Request parameters: which query text to scan (REQUEST_URI or QUERY_STRING), whether it
// still needs URL decoding, and the lookup of one parameter in it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `text` with '+' as space and %XX escapes decoded when `decode` is set, except %00, which
// stays as written so no zero byte can enter a value; unchanged when `decode` is not set.
std::string url_decode(std::string_view text, bool decode);

// The CGI variables that decide the query source; a null pointer stands for an unset variable.
struct QuerySource {
    const char* query_string = nullptr;
    const char* request_uri = nullptr;
    const char* raw_flag = nullptr;
};

// Value of parameter `name` in `source`, decoded as the source demands and cut to
// `capacity` - 1 bytes; empty when absent, when present without a value, or when
// QUERY_STRING is unset.
std::string query_param_in(const QuerySource& source, std::string_view name, std::size_t capacity);

// query_param_in for the current request.
std::string query_param(std::string_view name, std::size_t capacity);
