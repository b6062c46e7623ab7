// The session-roots table of one locate and where its roots come from: KAELIX_SESSIONS_DIRS
// alone, or KAELIX_SESSIONS_DIR, the home folder, the current directory and the checkouts and
// worktrees under the code-base folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t k_max_session_roots = 4000;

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

// Fills `roots` for one locate: KAELIX_SESSIONS_DIRS alone, or the four usual sources; stops
// early once the table holds the session it seeks.
void build_session_roots(SessionRoots& roots);

// Appends the .kaelix/sessions directories of every checkout and worktree under the
// code-base folders, stopping when the table is done.
void add_code_base_roots(SessionRoots& roots);
