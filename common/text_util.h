// Small text helpers that both programs use on byte strings: ASCII character classes, the
// one way to cut a text to a buffer's capacity, the list splitter and the joins of two names.
// Pure rules: nothing here asks the operating system (join_path, with the platform's separator,
// is platform.h's).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `text` as a buffer of `capacity` bytes keeps it: cut to capacity - 1 bytes.
inline std::string_view cut_to_capacity(std::string_view text, std::size_t capacity) {
    return text.substr(0, capacity - 1);
}

// `text` up to its first zero byte: where every text ends.
inline std::string_view until_zero_byte(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

// True when `given` equals `secret`. Takes the same time wherever the two differ (the time
// depends on the length of `given` only), so a caller cannot find a password byte by byte.
inline bool same_secret(std::string_view given, std::string_view secret) {
    unsigned difference = given.size() == secret.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i) {
        const char expected = secret.empty() ? '\0' : secret[i % secret.size()];
        difference |= static_cast<unsigned char>(given[i] ^ expected);
    }
    return difference == 0;
}

inline bool is_ascii_upper(char c) {
    return c >= 'A' && c <= 'Z';
}

inline bool is_ascii_letter(char c) {
    return is_ascii_upper(c) || (c >= 'a' && c <= 'z');
}

inline bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

inline bool is_ascii_alnum(char c) {
    return is_ascii_letter(c) || is_ascii_digit(c);
}

// Letters, digits and '_': the bytes of a variable name.
inline bool is_name_char(char c) {
    return is_ascii_alnum(c) || c == '_';
}

// The value of a hexadecimal digit in either case; -1 for any other byte.
inline int hex_digit_value(char c) {
    if (is_ascii_digit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// `c` in lower case when it is an ASCII capital letter, else unchanged.
inline char ascii_lower(char c) {
    return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// Calls `visit` with every piece of `list` between bytes of `separators`, in order, empty
// pieces included (a list without separators is one piece, an empty list one empty piece).
// Stops early when `visit` returns false.
template <typename Visit>
void for_each_list_piece(std::string_view list, std::string_view separators, Visit visit) {
    for (;;) {
        const std::size_t end = list.find_first_of(separators);
        if (!visit(list.substr(0, end)) || end == std::string_view::npos) {
            return;
        }
        list.remove_prefix(end + 1);
    }
}

// `dir`, `separator`, then `name`.
inline std::string join_with(std::string_view dir, char separator, std::string_view name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path += dir;
    path += separator;
    path += name;
    return path;
}

// `dir`, '/', then `name`: where a path is formed with '/' on every platform (Windows takes both).
inline std::string join_slash(std::string_view dir, std::string_view name) {
    return join_with(dir, '/', name);
}

// True when `name` as a file name opens a DOS device on Windows: CON, PRN, AUX, NUL, COM1 to
// COM9 or LPT1 to LPT9 in any letter case, alone or before an extension, spaces before the
// extension included (Windows drops them).
inline bool is_dos_device_name(std::string_view name) {
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    std::string folded;
    for (char c : base) {
        folded += ascii_lower(c);
    }
    if (folded == "con" || folded == "prn" || folded == "aux" || folded == "nul") {
        return true;
    }
    return folded.size() == 4 && (folded.starts_with("com") || folded.starts_with("lpt")) && folded[3] >= '1' &&
           folded[3] <= '9';
}
