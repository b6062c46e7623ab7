#include "session_roots.h"

#include "cgi_io.h"
#include "config_lookup.h"
#include "platform.h"
#include "search_trace.h"
#include "session_paths.h"

namespace {

constexpr std::size_t k_path_list_capacity = 4096;
constexpr std::size_t k_sessions_dirs_capacity = 8192;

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

bool names_hidden(const char* name) {
    return name[0] == '.';
}

// Every non-empty piece of KAELIX_SESSIONS_DIRS, unchanged and unchecked.
void add_configured_roots(SessionRoots& roots, std::string_view dirs) {
    for_each_list_piece(cut_to_capacity(dirs, k_sessions_dirs_capacity), ";", [&](std::string_view piece) {
        if (roots.done()) {
            return false;
        }
        if (!piece.empty()) {
            roots.append(piece);
        }
        return true;
    });
}

// <HOME or USERPROFILE>\.kaelix\sessions (platform separators) when it is a directory, decided
// once per process.
const std::string& home_sessions_dir() {
    static const std::string dir = [] {
        std::optional<std::string_view> home = env_value("HOME");
        if (!home) {
            home = env_value("USERPROFILE");
        }
        if (!home) {
            return std::string();
        }
        std::string path(cut_to_capacity(join_path(join_path(*home, ".kaelix"), "sessions"), k_path_capacity));
        return is_existing_directory(path.c_str()) ? path : std::string();
    }();
    return dir;
}

// <current directory>/.kaelix/sessions when the relative directory exists.
void add_current_directory_root(SessionRoots& roots) {
    if (!is_existing_directory(k_sessions_folder)) {
        return;
    }
    std::optional<std::string> cwd = current_directory();
    if (!cwd || cwd->size() >= k_path_capacity) {
        return;
    }
    std::string root = sessions_dir_in(*cwd);
    // A root at the full path length would leave no room for a session below it.
    if (root.size() <= k_path_capacity - 2) {
        roots.append_unique(root);
    }
}

// The code-base list written into the process when none is configured, formed once. The drive
// folders only where drive-letter paths name folders (Windows).
const std::string& default_code_base_list() {
    static const std::string list = [] {
        std::string text = k_drive_letter_paths ? "C:\\codebases,D:\\codebases" : "";
        std::optional<std::string_view> profile = env_value("USERPROFILE");
        if (!profile) {
            return text;
        }
        const std::string source_repos = join_path("source", "repos");
        for (std::string_view folder : {std::string_view("codebases"), std::string_view("Projects"),
                                        std::string_view(source_repos), std::string_view("code")}) {
            if (!text.empty()) {
                text += ',';
            }
            text += join_path(*profile, folder);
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

// Reports the entries from `first` on as found by `source`, and the hit among them; the number of
// entries reported so far.
std::size_t trace_roots(const SessionRoots& roots, std::size_t first, std::string_view source) {
    SearchTrace* trace = search_trace();
    if (trace == nullptr) {
        return first;
    }
    trace->note(source, std::to_string(roots.size() - first) + " added");
    for (std::size_t i = first; i < roots.size(); ++i) {
        trace->note("entry " + std::to_string(i), roots[i]);
    }
    if (roots.hit() && *roots.hit() >= first) {
        trace->note("hit", "entry " + std::to_string(*roots.hit()) + " holds the session; the table stops there");
    }
    return roots.size();
}

// Appends <folder>/<child>/.kaelix/sessions for every visible child that has one.
void add_children_roots(SessionRoots& roots, const std::string& folder) {
    DirectoryListing listing(folder.c_str());
    trace_listing(folder, listing.is_open());
    std::string candidate;
    while (const char* name = listing.next_name()) {
        if (roots.done() || locate_cut_short()) {
            return;
        }
        if (names_hidden(name)) {
            continue;
        }
        candidate = folder;
        candidate += '/';
        candidate += name;
        candidate += '/';
        candidate += k_sessions_folder;
        roots.offer_directory(candidate);
    }
}

// True when the session folder holds a conversation.json or a meta.json.
bool has_session_file(const std::string& session) {
    return path_exists((session + "/conversation.json").c_str()) || path_exists((session + "/meta.json").c_str());
}

// True when <root>/<id> holds a conversation.json or a meta.json.
bool holds_session(std::string_view root, std::string_view id) {
    std::string session = join_slash(root, id);
    // Most roots lack the session altogether: one test of its folder spares two of its files.
    return path_exists(session.c_str()) && has_session_file(session);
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
    const std::string session = join_slash(path, sought_);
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

void build_session_roots(SessionRoots& roots) {
    trace_stage("session roots");
    roots.clear();
    if (std::optional<std::string_view> dirs = env_value("KAELIX_SESSIONS_DIRS")) {
        add_configured_roots(roots, *dirs);
        trace_roots(roots, 0, "KAELIX_SESSIONS_DIRS, alone");
        return;
    }
    std::size_t counted = 0;
    std::optional<std::string_view> sessions_dir = env_value("KAELIX_SESSIONS_DIR");
    if (sessions_dir && is_existing_directory(std::string(*sessions_dir).c_str())) {
        roots.append(*sessions_dir);
    }
    counted = trace_roots(roots, counted, "KAELIX_SESSIONS_DIR");
    if (!home_sessions_dir().empty()) {
        roots.append_unique(home_sessions_dir());
    }
    counted = trace_roots(roots, counted, "home sessions directory");
    add_current_directory_root(roots);
    counted = trace_roots(roots, counted, "current directory");
    add_code_base_roots(roots);
    trace_roots(roots, counted, "code-base folders");
}

void add_code_base_roots(SessionRoots& roots) {
    // Chosen on every build, even when an earlier root already holds the session, so the
    // configuration tool is asked (once per process) as early as the table is first built.
    const std::string list = code_base_list();
    if (roots.done()) {
        return;
    }
    trace_note("code-base list", list);
    for (const std::string& folder : path_list_items(list)) {
        if (roots.done()) {
            return;
        }
        add_children_roots(roots, folder);
        add_children_roots(roots, folder + "/.worktrees");
    }
    roots.settle();
}

