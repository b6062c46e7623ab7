// Small text helpers shared by the node-metrics modules.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"

// The value of environment variable `name`; nothing when it is unset or empty.
inline std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// `text` cut to at most `max_length` bytes, the way a fixed-capacity buffer keeps it.
inline std::string cut_text(std::string text, std::size_t max_length) {
    if (text.size() > max_length) {
        text.resize(max_length);
    }
    return text;
}

// `c` in lower case when it is an ASCII capital letter, else unchanged.
inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `dir`, the platform's path separator, then `name`.
inline std::string join_path(std::string_view dir, std::string_view name) {
    std::string path(dir);
    path += k_path_separator;
    path += name;
    return path;
}
