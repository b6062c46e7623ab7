#include "cwd_scan.h"

#include <cstdint>

#include "direct_lookup.h"
#include "picker.h"
#include "platform.h"

#include "stage_looks.h"

namespace {

// The best session found by the scan so far.
struct ScanBest {
    std::string_view root;
    std::string name;
    std::int64_t score = -1;
};

// Offers each session of one root whose recorded cwd matches `target` to `best`.
void scan_root(LocateContext& context,
               std::string_view root,
               std::string_view target,
               std::string_view id,
               ScanBest& best) {
    const std::string root_path(root);
    auto listing = context.list(root_path);
    if (!listing.is_open()) {
        context.listing(root_path, false);
        return;
    }
    const char* entry = nullptr;
    while (!context.cut_short() && (entry = listing.next_name()) != nullptr) {
        if (entry[0] == '.') {
            continue;
        }
        const std::string meta_path = join_slash(join_slash(root_path, entry), "meta.json");
        const auto meta_text = context.read_meta_json(meta_path);
        if (!meta_text) {
            context.unreadable_file(meta_path, LastLink::followed, k_max_meta_size, "not read");
            continue;
        }
        const std::string cwd = recorded_cwd(*meta_text);
        if (cwd.empty() || !cwd_matches(cwd, target)) {
            if (SearchTrace* trace = context.trace()) {
                trace->passed_over(meta_path, cwd.empty() ? "records no cwd" : "its cwd " + cwd + " does not match");
            }
            continue;
        }
        if (tmux_session_match(meta_text, id) == TmuxMatch::other_id) {
            context.passed_over(meta_path, "names another tmux session");
            continue;
        }
        const auto status = context.status(meta_path);
        const std::int64_t score = status ? status->mtime_seconds : -1;
        if (SearchTrace* trace = context.trace()) {
            trace->note(meta_path, "cwd " + cwd + " matches, modified at " + std::to_string(score) +
                                       (score > best.score ? "" : ": not later than an earlier match"));
        }
        if (score > best.score) {
            best = ScanBest{root, std::string(cut_to_capacity(entry, k_name_capacity)), score};
        }
    }
}

}  // namespace

StageResult cwd_scan_stage(LocateContext& context, std::string_view id) {
    if (context.roots().size() == 0) {
        context.stage("cwd scan");
        context.passed_over("session roots", "the table is empty: no scan");
        return {};
    }
    // A registry worktree without a usable session still tells which cwd to look for.
    return {scan_session_cwds(context, context.registry_worktree().value_or(std::string(id)), id)};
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

std::optional<SessionLocation> scan_session_cwds(LocateContext& context, std::string_view target, std::string_view id) {
    const SessionRoots& roots = context.roots();
    context.stage("cwd scan");
    context.note("recorded cwds are matched against", target);
    ScanBest best;
    for (std::size_t i = 0; i < roots.size() && !context.cut_short(); ++i) {
        scan_root(context, roots[i], target, id, best);
    }
    if (best.name.empty() || context.cut_short()) {
        context.note("match", "none");
        return std::nullopt;
    }
    context.note("match", best.name);
    return SessionLocation{redirect_by_cwd(context, best.root, best.name), best.name};
}
