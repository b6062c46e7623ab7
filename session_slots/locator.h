// The session locator: turns a session id into (sessions directory, session name), trying
// its stages cheapest first. Also the small path and text helpers every stage shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text_util.h"

// Where a session lives: its sessions directory (at most 1023 bytes) and its name (at most 255).
struct SessionLocation {
    std::string sessions_dir;
    std::string session_name;
};

inline constexpr std::size_t k_max_session_roots = 4000;
inline constexpr std::size_t k_path_capacity = 1024;  // paths hold at most 1023 bytes
inline constexpr std::size_t k_name_capacity = 256;   // session names hold at most 255 bytes

// The session roots of one locate, in search order. The storage stays with the process and
// is reused by every later locate, so locating again allocates nothing once warmed up.
class SessionRoots {
public:
    // Empties the table, keeping its storage and the sought id.
    void clear() {
        count_ = 0;
        waiting_count_ = 0;
        hit_.reset();
    }
    std::size_t size() const { return count_; }
    bool full() const { return count_ >= k_max_session_roots; }
    // Makes the table stop growing at the first entry that holds a session directory `id` with
    // its conversation.json or meta.json: later entries cannot change where the direct lookup
    // finds it. An empty id never stops it.
    void seek(std::string_view id) { sought_ = id; }
    // Index of the first entry that holds the sought session; nothing when none does.
    std::optional<std::size_t> hit() const { return hit_; }
    // True when no entry can be added: the table is full or holds the sought session.
    bool done() const { return full() || hit_.has_value(); }
    std::string_view operator[](std::size_t i) const { return entries_[i]; }
    // Appends `path` cut to 1023 bytes; false when the table is done.
    bool append(std::string_view path);
    // Appends `path` unless the table is done or same_path finds it among the entries.
    bool append_unique(std::string_view path);
    // Appends `path` (cut to 1023 bytes) when it is an existing directory that same_path does
    // not find among the entries. While an id is sought, a path without that session's folder
    // cannot be the hit, so its directory test waits until the table goes on past it: a locate
    // that finds the session never tests the roots before it.
    void offer_directory(std::string_view path);
    // Runs the directory tests that wait, in order; the table is complete afterwards.
    void settle();
    bool contains(std::string_view path) const;

private:
    // Stores `path` as the next entry; its index.
    std::size_t store(std::string_view path);
    // True when `path` was dealt with without its own directory test (see offer_directory).
    bool wait_or_hit(std::string_view path);
    // True when a waiting path that same_path finds equal to `path` is an existing directory.
    bool waiting_duplicate(std::string_view path) const;

    std::vector<std::string> entries_;
    // Hash of each entry as same_path sees it, so the duplicate test rarely compares whole paths.
    std::vector<std::uint64_t> keys_;
    std::size_t count_ = 0;
    std::string sought_;
    std::optional<std::size_t> hit_;
    std::vector<std::string> waiting_;
    std::size_t waiting_count_ = 0;
};

// True when `a` and `b` name the same path: '\' counts as '/', A-Z as a-z, and a run of
// separators at the end of either is ignored; nothing else is normalised.
bool same_path(std::string_view a, std::string_view b);

// True for '/' and '\', which every path comparison treats alike.
bool is_path_separator(char c);

// True when `a` and `b` have the same length and match character by character with '\' as
// '/' and A-Z case-blind; unlike same_path, trailing separators count.
bool path_text_equal(std::string_view a, std::string_view b);

// The items of a comma- or semicolon-separated path list (copied into 4096 bytes first):
// leading spaces and then trailing separators dropped, empty items skipped.
std::vector<std::string> path_list_items(std::string_view list);

// Text search for "key": followed by spaces and a string; the raw string body (escapes
// kept, cut to capacity - 1 bytes). Empty when the field is absent, not a string, or empty.
std::string json_string_field(std::string_view text, std::string_view key, std::size_t capacity);

// `source` with "\\" turned into '\' and "\/" into '/', cut to 1023 bytes.
std::string unescape_path(std::string_view source);

// The recorded cwd of a meta.json text: its "cwd" field (1024 bytes) unescaped; empty when none.
std::string recorded_cwd(std::string_view meta_text);

// `root` unless <root>/<name>/meta.json records a cwd whose .kaelix/sessions also holds
// <name>/meta.json; then that sessions directory (cut to 1023 bytes).
std::string redirect_by_cwd(std::string_view root, std::string_view name);

// Fills `roots` for one locate: KAELIX_SESSIONS_DIRS alone, or the four usual sources; stops
// early once the table holds the session it seeks.
void build_session_roots(SessionRoots& roots);

// The session that `id` names; nothing when no stage finds it or the id is empty.
std::optional<SessionLocation> locate_session(std::string_view id);

// "<sessions dir>/<name>/slots.json" for `id`, cut to 2047 bytes; nothing when not found.
std::optional<std::string> locate_slots_path(std::string_view id);

// Appends the .kaelix/sessions directories of every checkout and worktree under the
// code-base folders, stopping when the table is done.
void add_code_base_roots(SessionRoots& roots);
