#include "session_roots.h"

#include "session_paths.h"

namespace {

// Hash of `path` as same_path sees it: separators folded, letters folded where same_path folds
// them, trailing separators ignored (FNV-1a). Paths that same_path finds the same have the same key.
std::uint64_t same_path_key(std::string_view path) {
    while (!path.empty() && is_path_separator(path.back())) {
        path.remove_suffix(1);
    }
    std::uint64_t key = 14695981039346656037ULL;
    for (char c : path) {
        key = (key ^ static_cast<unsigned char>(same_path_fold(c))) * 1099511628211ULL;
    }
    return key;
}

}  // namespace

std::optional<std::size_t> SessionRoots::append(std::string_view path) {
    if (full()) {
        return std::nullopt;
    }
    path = cut_to_capacity(path, k_path_capacity);
    if (count_ < entries_.size()) {
        entries_[count_].assign(path);
        keys_[count_] = same_path_key(path);
    } else {
        entries_.emplace_back(path);
        keys_.push_back(same_path_key(path));
    }
    return count_++;
}

bool SessionRoots::append_unique(std::string_view path) {
    return !full() && !contains(path) && append(path);
}

bool SessionRoots::contains(std::string_view path) const {
    const std::uint64_t key = same_path_key(path);
    for (std::size_t i = 0; i < count_; ++i) {
        if (keys_[i] == key && same_path(entries_[i], path)) {
            return true;
        }
    }
    return false;
}
