// Small text helpers that both programs use on byte strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform.h"

// `text` as a buffer of `capacity` bytes keeps it: cut to capacity - 1 bytes.
inline std::string_view cut_to_capacity(std::string_view text, std::size_t capacity) {
    return text.substr(0, capacity - 1);
}

// `c` in lower case when it is an ASCII capital letter, else unchanged.
inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `dir`, the platform's path separator, then `name`.
inline std::string join_path(std::string_view dir, std::string_view name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path += dir;
    path += k_path_separator;
    path += name;
    return path;
}
