// The session-roots table: the sessions directories of one locate, in search order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capacities.h"

// A list of at most 4000 paths of at most 1023 bytes. Its storage stays with its owner and is
// reused after clear, so filling it again allocates nothing once warmed up.
class SessionRoots {
public:
    // Empties the table, keeping its storage.
    void clear() { count_ = 0; }
    std::size_t size() const { return count_; }
    bool full() const { return count_ >= k_max_session_roots; }
    std::string_view operator[](std::size_t i) const { return entries_[i]; }
    // Appends `path` cut to 1023 bytes; its index, or nothing when the table is full.
    std::optional<std::size_t> append(std::string_view path);
    // Appends `path` unless the table is full or same_path finds it among the entries.
    bool append_unique(std::string_view path);
    // True when same_path finds `path` among the entries.
    bool contains(std::string_view path) const;

private:
    std::vector<std::string> entries_;
    // Hash of each entry as same_path sees it, so the duplicate test rarely compares whole paths.
    std::vector<std::uint64_t> keys_;
    std::size_t count_ = 0;
};
