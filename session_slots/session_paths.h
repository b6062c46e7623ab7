// The path and text rules that every locator stage shares: what a session location is,
// how paths compare, how path lists and meta.json texts are read. Rules on texts only: nothing
// here reads a file or keeps state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capacities.h"
#include "text_util.h"

// Where a session lives: its sessions directory (at most 1023 bytes) and its name (at most 255).
struct SessionLocation {
    std::string sessions_dir;
    std::string session_name;
};

// The folder of a checkout or worktree that holds its sessions.
inline constexpr char k_sessions_folder[] = ".kaelix/sessions";

// "<folder>/.kaelix/sessions" (not cut).
std::string sessions_dir_in(std::string_view folder);

// True when `a` and `b` name the same folder on this disk: '\' counts as '/', a run of separators
// at the end of either is ignored, and A-Z count as a-z only where file names ignore case
// (Windows); nothing else is normalised.
bool same_path(std::string_view a, std::string_view b);

// The same comparison with A-Z case-blind on every platform, for recorded names that may come
// from another machine rather than for folders on this disk.
bool same_recorded_path(std::string_view a, std::string_view b);

// The character as same_path sees it.
char same_path_fold(char c);

// True for '/' and '\', which every path comparison treats alike.
bool is_path_separator(char c);

// The character as path comparison sees it: '\' as '/', A-Z as a-z.
char path_fold(char c);

// True when `a` and `b` have the same length and match character by character with '\' as
// '/' and A-Z case-blind; unlike same_path, trailing separators count.
bool path_text_equal(std::string_view a, std::string_view b);

// The items of a comma- or semicolon-separated path list (copied into 4096 bytes first):
// leading spaces and then trailing separators dropped, empty items skipped.
std::vector<std::string> path_list_items(std::string_view list);

// `text` up to its first CR or LF.
inline std::string_view first_line(std::string_view text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

// Text search for "key": followed by spaces and a string; the raw string body (escapes
// kept, cut to capacity - 1 bytes). Empty when the field is absent, not a string, or empty.
// The text ends at its first zero byte.
std::string json_string_field(std::string_view text, std::string_view key, std::size_t capacity);

// `source` with "\\" turned into '\' and "\/" into '/', cut to 1023 bytes.
std::string unescape_path(std::string_view source);

// The recorded cwd of a meta.json text: its "cwd" field (1024 bytes) unescaped; empty when none.
std::string recorded_cwd(std::string_view meta_text);

// All the locator takes from a meta.json.
struct MetaFields {
    std::string cwd;           // the recorded cwd; empty when none
    std::string tmux_session;  // the "tmux_session" field, cut to a session name; empty when none
};
MetaFields meta_fields_of(std::string_view meta_text);

// "<sessions dir>/<name>/slots.json" of `location`, cut to 2047 bytes.
std::string slots_path_of(const SessionLocation& location);
