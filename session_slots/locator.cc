#include "locator.h"

#include <algorithm>

#include "cgi_io.h"
#include "config_lookup.h"
#include "locator_stages.h"
#include "picker.h"
#include "platform.h"

namespace {

constexpr std::size_t k_path_list_capacity = 4096;
constexpr std::size_t k_sessions_dirs_capacity = 8192;
constexpr std::size_t k_field_pattern_capacity = 128;
constexpr std::size_t k_slots_path_capacity = 2048;
constexpr std::string_view k_sessions_subdir = "/.kaelix/sessions";

// The character as path comparison sees it: '\' as '/', A-Z as a-z.
char path_fold(char c) {
    if (c == '\\') {
        return '/';
    }
    if (c >= 'A' && c <= 'Z') {
        return static_cast<char>(c - 'A' + 'a');
    }
    return c;
}

// Hash of `path` as same_path sees it: separators folded, letters folded, trailing separators
// ignored (FNV-1a). Paths that same_path finds the same have the same key.
std::uint64_t same_path_key(std::string_view path) {
    while (!path.empty() && is_path_separator(path.back())) {
        path.remove_suffix(1);
    }
    std::uint64_t key = 14695981039346656037ULL;
    for (char c : path) {
        key = (key ^ static_cast<unsigned char>(path_fold(c))) * 1099511628211ULL;
    }
    return key;
}

bool names_hidden(const char* name) {
    return name[0] == '.';
}

// Every non-empty piece of KAELIX_SESSIONS_DIRS, unchanged and unchecked.
void add_configured_roots(SessionRoots& roots, std::string_view dirs) {
    dirs = cut_to_capacity(dirs, k_sessions_dirs_capacity);
    while (!dirs.empty() && !roots.done()) {
        std::size_t end = dirs.find(';');
        std::string_view piece = dirs.substr(0, end);
        if (!piece.empty()) {
            roots.append(piece);
        }
        if (end == std::string_view::npos) {
            break;
        }
        dirs.remove_prefix(end + 1);
    }
}

// <HOME or USERPROFILE>/.kaelix/sessions when it is a directory, decided once per process.
const std::string& home_sessions_dir() {
    static const std::string dir = [] {
        std::optional<std::string_view> home = env_value("HOME");
        if (!home) {
            home = env_value("USERPROFILE");
        }
        if (!home) {
            return std::string();
        }
        std::string path(*home);
        path += k_path_separator;
        path += ".kaelix";
        path += k_path_separator;
        path += "sessions";
        path = std::string(cut_to_capacity(path, k_path_capacity));
        return is_existing_directory(path.c_str()) ? path : std::string();
    }();
    return dir;
}

// <current directory>/.kaelix/sessions when the relative directory exists.
void add_current_directory_root(SessionRoots& roots) {
    if (!is_existing_directory(".kaelix/sessions")) {
        return;
    }
    std::optional<std::string> cwd = current_directory();
    if (!cwd || cwd->size() >= k_path_capacity) {
        return;
    }
    std::string root = *cwd + std::string(k_sessions_subdir);
    // A root at the full path length would leave no room for a session below it.
    if (root.size() <= k_path_capacity - 2) {
        roots.append_unique(root);
    }
}

// The code-base list written into the process when none is configured, formed once.
const std::string& default_code_base_list() {
    static const std::string list = [] {
        std::string text = "C:\\codebases,D:\\codebases";
        std::optional<std::string_view> profile = env_value("USERPROFILE");
        if (!profile) {
            return text;
        }
        for (std::string_view folder : {"codebases", "Projects", "source/repos", "code"}) {
            text += ',';
            text += *profile;
            text += k_path_separator;
            text += folder;
        }
        return std::string(cut_to_capacity(text, k_path_list_capacity));
    }();
    return list;
}

// The configured code-base list (environment, then kaelix-config), else the default one.
std::string code_base_list() {
    for (const char* name : {"KAELIX_CODEBASES_DIR", "TMUX_REMOTE_BASE"}) {
        if (std::optional<std::string_view> value = env_value(name)) {
            return std::string(*value);
        }
    }
    for (std::string_view key : {"KAELIX_CODEBASES_DIR", "TMUX_REMOTE_BASE"}) {
        if (std::optional<std::string> value = config_value(key)) {
            return *value;
        }
    }
    return default_code_base_list();
}

// Appends <folder>/<child>/.kaelix/sessions for every visible child that has one.
void add_children_roots(SessionRoots& roots, const std::string& folder) {
    DirectoryListing listing(folder.c_str());
    std::string candidate;
    while (const char* name = listing.next_name()) {
        if (roots.done()) {
            return;
        }
        if (names_hidden(name)) {
            continue;
        }
        candidate = folder;
        candidate += '/';
        candidate += name;
        candidate += k_sessions_subdir;
        roots.offer_directory(candidate);
    }
}

// True when the session folder holds a conversation.json or a meta.json.
bool has_session_file(const std::string& session) {
    return path_exists((session + "/conversation.json").c_str()) || path_exists((session + "/meta.json").c_str());
}

// True when <root>/<id> holds a conversation.json or a meta.json.
bool holds_session(std::string_view root, std::string_view id) {
    std::string session = join_path(root, id);
    // Most roots lack the session altogether: one test of its folder spares two of its files.
    return path_exists(session.c_str()) && has_session_file(session);
}

// The session in the worktree that the first fast stage finds (pointer files, then pipeline
// workspaces); only that worktree is picked from, so a failed pick skips the later fast stages.
std::optional<SessionLocation> locate_by_fast_stage(std::string_view id) {
    if (id.find_first_of("/:\\") != std::string_view::npos) {
        return std::nullopt;
    }
    std::optional<std::string> worktree = find_pointer_worktree(id);
    if (!worktree) {
        worktree = find_pipeline_worktree(id);
    }
    if (!worktree) {
        return std::nullopt;
    }
    return pick_session(*worktree, id);
}

// The table's storage, kept for the life of the process.
SessionRoots& process_session_roots() {
    static SessionRoots roots;
    return roots;
}

}  // namespace

std::size_t SessionRoots::store(std::string_view path) {
    if (count_ < entries_.size()) {
        entries_[count_].assign(path);
        keys_[count_] = same_path_key(path);
    } else {
        entries_.emplace_back(path);
        keys_.push_back(same_path_key(path));
    }
    return count_++;
}

bool SessionRoots::append(std::string_view path) {
    settle();
    if (done()) {
        return false;
    }
    path = cut_to_capacity(path, k_path_capacity);
    std::size_t index = store(path);
    if (!sought_.empty() && holds_session(path, sought_)) {
        hit_ = index;
    }
    return true;
}

bool SessionRoots::append_unique(std::string_view path) {
    settle();
    return !done() && !contains(path) && append(path);
}

void SessionRoots::offer_directory(std::string_view path) {
    if (done()) {
        return;
    }
    path = cut_to_capacity(path, k_path_capacity);
    if (wait_or_hit(path)) {
        return;
    }
    if (is_existing_directory(std::string(path).c_str())) {
        append_unique(path);
    }
}

bool SessionRoots::wait_or_hit(std::string_view path) {
    // Near the limit every path must be counted to know whether the hit still fits.
    if (sought_.empty() || count_ + waiting_count_ + 1 >= k_max_session_roots) {
        return false;
    }
    const std::string session = join_path(path, sought_);
    if (!path_exists(session.c_str())) {
        if (waiting_count_ < waiting_.size()) {
            waiting_[waiting_count_].assign(path);
        } else {
            waiting_.emplace_back(path);
        }
        ++waiting_count_;
        return true;
    }
    if (!has_session_file(session) || contains(path) || waiting_duplicate(path)) {
        return false;
    }
    // The first root that holds the session: the roots waiting before it cannot change the result.
    waiting_count_ = 0;
    hit_ = store(path);
    return true;
}

bool SessionRoots::waiting_duplicate(std::string_view path) const {
    for (std::size_t i = 0; i < waiting_count_; ++i) {
        if (same_path(waiting_[i], path) && is_existing_directory(waiting_[i].c_str())) {
            return true;
        }
    }
    return false;
}

void SessionRoots::settle() {
    // Waiting paths lack the sought session's folder, so none of them is the hit.
    for (std::size_t i = 0; i < waiting_count_ && !done(); ++i) {
        if (is_existing_directory(waiting_[i].c_str()) && !contains(waiting_[i])) {
            store(waiting_[i]);
        }
    }
    waiting_count_ = 0;
}

bool SessionRoots::contains(std::string_view path) const {
    std::uint64_t key = same_path_key(path);
    for (std::size_t i = 0; i < count_; ++i) {
        if (keys_[i] == key && same_path(entries_[i], path)) {
            return true;
        }
    }
    return false;
}

bool is_path_separator(char c) {
    return c == '/' || c == '\\';
}

bool path_text_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return path_fold(x) == path_fold(y); });
}

bool same_path(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    for (; i < a.size() && i < b.size(); ++i) {
        if (path_fold(a[i]) != path_fold(b[i])) {
            return false;
        }
    }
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

std::vector<std::string> path_list_items(std::string_view list) {
    std::vector<std::string> items;
    list = cut_to_capacity(list, k_path_list_capacity);
    while (true) {
        std::size_t end = list.find_first_of(",;");
        std::string_view item = list.substr(0, end);
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        while (!item.empty() && is_path_separator(item.back())) {
            item.remove_suffix(1);
        }
        if (!item.empty()) {
            items.emplace_back(item);
        }
        if (end == std::string_view::npos) {
            return items;
        }
        list.remove_prefix(end + 1);
    }
}

std::string json_string_field(std::string_view text, std::string_view key, std::size_t capacity) {
    std::string pattern = "\"" + std::string(key) + "\":";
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
    return std::string(cut_to_capacity(value.substr(0, value.find('"')), capacity));
}

std::string unescape_path(std::string_view source) {
    std::string out;
    for (std::size_t i = 0; i < source.size() && out.size() < k_path_capacity - 1; ++i) {
        if (source[i] == '\\' && i + 1 < source.size() && is_path_separator(source[i + 1])) {
            ++i;
        }
        out += source[i];
    }
    return out;
}

std::string recorded_cwd(std::string_view meta_text) {
    return unescape_path(json_string_field(meta_text, "cwd", k_path_capacity));
}

std::string redirect_by_cwd(std::string_view root, std::string_view name) {
    std::optional<std::string> meta = load_whole_file(join_path(join_path(root, name), "meta.json").c_str());
    if (meta) {
        std::string cwd = recorded_cwd(*meta);
        if (!cwd.empty()) {
            std::string candidate(cut_to_capacity(cwd + std::string(k_sessions_subdir), k_path_capacity));
            // A cwd that names this same root needs no test: either way the answer is the root.
            if (candidate != root && path_exists(join_path(join_path(candidate, name), "meta.json").c_str())) {
                return candidate;
            }
        }
    }
    return std::string(cut_to_capacity(root, k_path_capacity));
}

void build_session_roots(SessionRoots& roots) {
    roots.clear();
    if (std::optional<std::string_view> dirs = env_value("KAELIX_SESSIONS_DIRS")) {
        add_configured_roots(roots, *dirs);
        return;
    }
    std::optional<std::string_view> sessions_dir = env_value("KAELIX_SESSIONS_DIR");
    if (sessions_dir && is_existing_directory(std::string(*sessions_dir).c_str())) {
        roots.append(*sessions_dir);
    }
    if (!home_sessions_dir().empty()) {
        roots.append_unique(home_sessions_dir());
    }
    add_current_directory_root(roots);
    add_code_base_roots(roots);
}

void add_code_base_roots(SessionRoots& roots) {
    if (roots.done()) {
        return;
    }
    for (const std::string& folder : path_list_items(code_base_list())) {
        if (roots.done()) {
            return;
        }
        add_children_roots(roots, folder);
        add_children_roots(roots, folder + "/.worktrees");
    }
    roots.settle();
}

std::optional<SessionLocation> locate_session(std::string_view id) {
    if (id.empty()) {
        return std::nullopt;
    }
    if (std::optional<SessionLocation> fast = locate_by_fast_stage(id)) {
        return fast;
    }
    if (std::optional<SessionLocation> cached = read_bot_cache(id)) {
        return cached;
    }
    SessionRoots& roots = process_session_roots();
    roots.seek(id);
    build_session_roots(roots);
    if (std::optional<std::size_t> hit = roots.hit()) {
        return SessionLocation{redirect_by_cwd(roots[*hit], id), std::string(cut_to_capacity(id, k_name_capacity))};
    }
    const std::optional<std::string> registry_worktree = query_tmux_registry(id, roots);
    if (registry_worktree) {
        if (std::optional<SessionLocation> picked = pick_session(*registry_worktree, id)) {
            write_bot_cache(id, *registry_worktree);
            return picked;
        }
    }
    if (roots.size() == 0) {
        return std::nullopt;
    }
    // A registry worktree without a usable session still tells which cwd to look for.
    return scan_session_cwds(registry_worktree.value_or(std::string(id)), id, roots);
}

std::optional<std::string> locate_slots_path(std::string_view id) {
    std::optional<SessionLocation> location = locate_session(id);
    if (!location) {
        return std::nullopt;
    }
    std::string path = join_path(join_path(location->sessions_dir, location->session_name), "slots.json");
    return std::string(cut_to_capacity(path, k_slots_path_capacity));
}
