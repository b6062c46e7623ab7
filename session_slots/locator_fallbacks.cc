#include "locator_fallbacks.h"

#include <cstdint>

#include "cgi_io.h"
#include "command_runner.h"
#include "config_lookup.h"
#include "json_reader.h"
#include "picker.h"
#include "platform.h"
#include "search_trace.h"

namespace {

constexpr std::size_t k_registry_worktree_capacity = 512;
// "/.kaelix/sessions" at the end of a table entry.
constexpr std::size_t k_sessions_suffix_length = std::string_view(k_sessions_folder).size() + 1;

// The registry tool's answer, its terminator included, must stay within 4 MiB, like the hub's
// node list; one byte more is read to tell a longer answer from one that just fits.
constexpr std::size_t k_registry_output_capacity = 4194304;

// Everything the registry tool prints; empty when it cannot be run, prints nothing, or prints
// more than fits.
std::string run_registry_tool() {
    // A path the command interpreter cannot carry is run nothing, as if the tool were missing.
    std::optional<std::string> command = tool_command_text(tmux_tool_path(), "--list --output-json 2>/dev/null");
    if (!command) {
        return {};
    }
    std::string output =
        run_command_text(*command, OutputLimits{.capacity = k_registry_output_capacity + 1}, search_trace())
            .value_or(std::string());
    if (output.size() >= k_registry_output_capacity) {
        trace_passed_over("kaelix-tmux answer", "larger than 4 MiB: not read");
        return {};
    }
    return output;
}

// The worktree of the session `name` from the table: the folder named after it in an entry
// that ends in /<name>/.kaelix/sessions. Empty when no entry fits.
std::string worktree_from_roots(std::string_view name, const SessionRoots& roots) {
    const std::string suffix(
        cut_to_capacity(sessions_dir_in("/" + std::string(name)), k_path_capacity));
    for (std::size_t i = 0; i < roots.size(); ++i) {
        const std::string_view entry = roots[i];
        if (entry.size() < suffix.size() || !path_text_equal(entry.substr(entry.size() - suffix.size()), suffix)) {
            continue;
        }
        const std::string_view worktree = entry.substr(0, entry.size() - k_sessions_suffix_length);
        if (worktree.size() < k_registry_worktree_capacity) {
            return std::string(worktree);
        }
    }
    return {};
}

// The element named exactly `id` decides alone: its worktree, or one derived from the table.
std::string exact_registry_worktree(yyjson_val* sessions, std::string_view id, const SessionRoots& roots) {
    std::size_t index = 0;
    std::size_t count = 0;
    yyjson_val* element = nullptr;
    yyjson_arr_foreach(sessions, index, count, element) {
        if (string_member(element, "name") != id) {
            continue;
        }
        const std::string_view worktree = string_member(element, "worktree").value_or(std::string_view());
        if (!worktree.empty()) {
            return std::string(cut_to_capacity(worktree, k_registry_worktree_capacity));
        }
        return worktree_from_roots(id, roots);
    }
    return {};
}

// The first element whose name contains `id` decides: its worktree, or none.
std::string partial_registry_worktree(yyjson_val* sessions, std::string_view id) {
    std::size_t index = 0;
    std::size_t count = 0;
    yyjson_val* element = nullptr;
    yyjson_arr_foreach(sessions, index, count, element) {
        const auto name = string_member(element, "name");
        if (name && name->find(id) != std::string_view::npos) {
            return std::string(cut_to_capacity(string_member(element, "worktree").value_or(std::string_view()), k_registry_worktree_capacity));
        }
    }
    return {};
}

// The best session found by the scan so far.
struct ScanBest {
    std::string_view root;
    std::string name;
    std::int64_t score = -1;
};

// Offers each session of one root whose recorded cwd matches `target` to `best`.
void scan_root(std::string_view root, std::string_view target, std::string_view id, ScanBest& best) {
    const std::string root_path(root);
    DirectoryListing listing(root_path.c_str());
    if (!listing.is_open()) {
        trace_listing(root_path, false);
        return;
    }
    const char* entry = nullptr;
    while (!locate_cut_short() && (entry = listing.next_name()) != nullptr) {
        if (entry[0] == '.') {
            continue;
        }
        const std::string meta_path = join_slash(join_slash(root_path, entry), "meta.json");
        const auto meta_text = read_meta_json(meta_path);
        if (!meta_text) {
            trace_passed_over(meta_path, "cannot be read (missing, over 256 KiB, no regular file, or no access)");
            continue;
        }
        const std::string cwd = recorded_cwd(*meta_text);
        if (cwd.empty() || !cwd_matches(cwd, target)) {
            if (SearchTrace* trace = search_trace()) {
                trace->passed_over(meta_path, cwd.empty() ? "records no cwd" : "its cwd " + cwd + " does not match");
            }
            continue;
        }
        if (tmux_session_match(meta_text, id) == TmuxMatch::other_id) {
            trace_passed_over(meta_path, "names another tmux session");
            continue;
        }
        const auto status = file_status(meta_path.c_str());
        const std::int64_t score = status ? status->mtime_seconds : -1;
        if (SearchTrace* trace = search_trace()) {
            trace->note(meta_path, "cwd " + cwd + " matches, modified at " + std::to_string(score) +
                                       (score > best.score ? "" : ": not later than an earlier match"));
        }
        if (score > best.score) {
            best = ScanBest{root, std::string(cut_to_capacity(entry, k_name_capacity)), score};
        }
    }
}

}  // namespace

std::optional<std::string> query_tmux_registry(std::string_view id, const SessionRoots& roots) {
    trace_stage("tmux registry");
    std::optional<std::string> worktree = registry_worktree(run_registry_tool(), id, roots);
    trace_note("registry worktree", worktree ? std::string_view(*worktree) : "none for this id");
    return worktree;
}

std::optional<std::string> registry_worktree(std::string_view registry_json, std::string_view id,
                                             const SessionRoots& roots) {
    if (registry_json.empty()) {
        return std::nullopt;
    }
    const JsonDocPtr doc = parse_json(registry_json);
    yyjson_val* sessions = yyjson_obj_get(yyjson_doc_get_root(doc.get()), "sessions");
    if (!yyjson_is_arr(sessions) || yyjson_arr_size(sessions) == 0) {
        return std::nullopt;
    }
    std::string worktree = exact_registry_worktree(sessions, id, roots);
    if (worktree.empty()) {
        worktree = partial_registry_worktree(sessions, id);
    }
    if (worktree.empty()) {
        return std::nullopt;
    }
    return worktree;
}

bool cwd_matches(std::string_view recorded, std::string_view target) {
    if (same_recorded_path(recorded, target)) {
        return true;
    }
    // A full path that is not the same path cannot match by name.
    if (!target.empty() && is_path_separator(target.front())) {
        return false;
    }
    // Tail rule: the target is the cwd's last path steps (C:\x\myproj for myproj).
    if (target.size() < recorded.size()) {
        const std::size_t tail_start = recorded.size() - target.size();
        if (is_path_separator(recorded[tail_start - 1]) && path_text_equal(recorded.substr(tail_start), target)) {
            return true;
        }
    }
    // Dash rule: a worktree folder "<project>-<branch>" matches its branch name.
    const std::size_t last_separator = recorded.find_last_of("/\\");
    if (last_separator == std::string_view::npos) {
        return false;
    }
    const std::string_view last_name = recorded.substr(last_separator + 1);
    const std::size_t dash = last_name.find('-');
    return dash != std::string_view::npos && dash + 1 < last_name.size() &&
           path_text_equal(last_name.substr(dash + 1), target);
}

std::optional<SessionLocation> scan_session_cwds(std::string_view target, std::string_view id,
                                                 const SessionRoots& roots) {
    trace_stage("cwd scan");
    trace_note("recorded cwds are matched against", target);
    ScanBest best;
    for (std::size_t i = 0; i < roots.size() && !locate_cut_short(); ++i) {
        scan_root(roots[i], target, id, best);
    }
    if (best.name.empty() || locate_cut_short()) {
        trace_note("match", "none");
        return std::nullopt;
    }
    trace_note("match", best.name);
    return SessionLocation{redirect_by_cwd(best.root, best.name), best.name};
}
