/*
 * Compares paths and reads path lists and meta.json fields by plain byte scans. Both folder
 * comparisons run through one template and differ only in the fold they pass, so they treat
 * trailing separators alike. A recorded cwd is cut out raw by the field search and unescaped
 * afterwards. The readers shorten over-long input instead of reporting it, and a missing field
 * comes back as an empty string.
 */
#include "session_paths.h"

#include <algorithm>

#include "capacities.h"
#include "platform.h"

namespace {

// True when `a` and `b` match as same_path describes, each character seen through `fold`.
template <typename Fold>
bool same_path_folded(std::string_view a, std::string_view b, Fold fold) {
    std::size_t i = 0;
    for (; i < a.size() && i < b.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    // One path has run out here, so the rest of the longer one may hold only separators: "/a/b//"
    // against "/a/b" stops at i = 4 and end_a reaches 6, while "a/b" against "a" gets stuck on
    // 'b'.
    std::size_t end_a = i;
    std::size_t end_b = i;
    while (end_a < a.size() && is_path_separator(a[end_a])) {
        ++end_a;
    }
    while (end_b < b.size() && is_path_separator(b[end_b])) {
        ++end_b;
    }
    return end_a == a.size() && end_b == b.size();
}

}  // namespace

std::string sessions_dir_in(std::string_view folder) {
    return join_slash(folder, k_sessions_folder);
}

bool is_path_separator(char c) {
    return c == '/' || c == '\\';
}

char path_fold(char c) {
    return c == '\\' ? '/' : ascii_lower(c);
}

bool path_text_equal(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a holds.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return path_fold(x) == path_fold(y); });
}

char same_path_fold(char c) {
    return k_case_blind_file_names ? path_fold(c) : (c == '\\' ? '/' : c);
}

bool same_path(std::string_view a, std::string_view b) {
    return same_path_folded(a, b, same_path_fold);
}

bool same_recorded_path(std::string_view a, std::string_view b) {
    return same_path_folded(a, b, path_fold);
}

std::vector<std::string> path_list_items(std::string_view list) {
    std::vector<std::string> items;
    for_each_list_piece(cut_to_capacity(list, k_path_list_capacity), ",;", [&](std::string_view item) {
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        // A space behind a separator shields it, so "/x/ " stays whole, while a lone "/" is
        // trimmed to nothing and skipped.
        while (!item.empty() && is_path_separator(item.back())) {
            item.remove_suffix(1);
        }
        if (!item.empty()) {
            items.emplace_back(item);
        }
        return true;
    });
    return items;
}

std::string json_string_field(std::string_view text, std::string_view key, std::size_t capacity) {
    text = until_zero_byte(text);
    std::string pattern(1, '"');
    pattern.append(key).append("\":");
    std::string_view needle = cut_to_capacity(pattern, k_field_pattern_capacity);
    std::size_t at = text.find(needle);
    if (at == std::string_view::npos) {
        return {};
    }
    std::size_t start = text.find_first_not_of(' ', at + needle.size());
    if (start == std::string_view::npos || text[start] != '"') {
        return {};
    }
    std::string_view value = text.substr(start + 1);
    // An escaped quote ends the value too; without a closing quote, find gives npos and substr
    // keeps the whole rest.
    return std::string(cut_to_capacity(value.substr(0, value.find('"')), capacity));
}

std::string unescape_path(std::string_view source) {
    std::string out;
    for (std::size_t i = 0; i < source.size() && out.size() < k_path_capacity - 1; ++i) {
        // Skipping ahead consumes the pair, so four backslashes give two; other escapes and a
        // final lone backslash are copied unchanged.
        if (source[i] == '\\' && i + 1 < source.size() && is_path_separator(source[i + 1])) {
            ++i;
        }
        out += source[i];
    }
    return out;
}

std::string recorded_cwd(std::string_view meta_text) {
    // The capacity applies to the escaped text, so each doubled backslash uses up two of its
    // bytes.
    return unescape_path(json_string_field(meta_text, "cwd", k_path_capacity));
}

MetaFields meta_fields_of(std::string_view meta_text) {
    return {recorded_cwd(meta_text), json_string_field(meta_text, "tmux_session", k_name_capacity)};
}

std::string slots_path_of(const SessionLocation& location) {
    std::string path = join_slash(join_slash(location.sessions_dir, location.session_name), "slots.json");
    return std::string(cut_to_capacity(path, k_slots_path_capacity));
}
