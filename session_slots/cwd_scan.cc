#include "cwd_scan.h"

#include <cstdint>
#include <string>
#include <vector>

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

// The children of one root that may be sessions, and the meta.json bytes reading them would
// take now.
struct RootChildren {
    bool listed = false;
    std::vector<std::string> names;
    std::size_t need = 0;
};

std::string meta_path_in(const std::string& root, std::string_view child) {
    return join_slash(join_slash(root, child), "meta.json");
}

RootChildren children_of(LocateContext& context, const std::string& root) {
    RootChildren children;
    auto listing = context.list(root);
    children.listed = listing.is_open();
    while (const char* entry = listing.next_name()) {
        if (entry[0] != '.') {
            children.names.emplace_back(entry);
            children.need += context.meta_read_cost(meta_path_in(root, entry));
        }
    }
    return children;
}

// Offers each session of one root whose recorded cwd matches `target` to `best`, reading its
// meta.json files within `share` bytes. A root whose files do not all fit offers nothing: what
// was read of it may not hold the session a whole read would choose.
void scan_root(LocateContext& context,
               std::string_view root,
               const RootChildren& children,
               std::size_t share_bytes,
               std::string_view target,
               std::string_view id,
               ScanBest& best) {
    const std::string root_path(root);
    if (!children.listed) {
        context.listing(root_path, false);
        return;
    }
    const MetaShare share(context, share_bytes);
    ScanBest offered = best;
    for (std::size_t i = 0; i < children.names.size() && !context.cut_short(); ++i) {
        const std::string& entry = children.names[i];
        const std::string meta_path = meta_path_in(root_path, entry);
        const MetaRead meta = context.read_meta_json(meta_path);
        if (!meta.fields) {
            if (meta.beyond_share) {
                context.passed_over(meta_path, "not read: larger than what is left of its root's share");
            } else {
                context.unreadable_file(meta_path, LastLink::followed, k_max_meta_size, "not read");
            }
            continue;
        }
        const std::string& cwd = meta.fields->cwd;
        if (cwd.empty() || !cwd_matches(cwd, target)) {
            if (SearchTrace* trace = context.trace()) {
                trace->passed_over(meta_path, cwd.empty() ? "records no cwd" : "its cwd " + cwd + " does not match");
            }
            continue;
        }
        if (tmux_session_match(meta.fields, id) == TmuxMatch::other_id) {
            context.passed_over(meta_path, "names another tmux session");
            continue;
        }
        const auto status = context.status(meta_path);
        const std::int64_t score = status ? status->mtime_seconds : -1;
        if (SearchTrace* trace = context.trace()) {
            trace->note(meta_path, "cwd " + cwd + " matches, modified at " + std::to_string(score) +
                                       (score > offered.score ? "" : ": not later than an earlier match"));
        }
        if (score > offered.score) {
            offered = ScanBest{root, std::string(cut_to_capacity(entry, k_name_capacity)), score};
        }
    }
    if (share.ran_out()) {
        context.passed_over(root_path,
                            "its meta.json files do not all fit in its share of the 64 MiB a search may "
                            "read: no session is taken from it");
        return;
    }
    best = std::move(offered);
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
    // Every root is listed first, so the allowance can be shared by what each root needs.
    std::vector<RootChildren> children;
    std::vector<std::size_t> needs;
    for (std::size_t i = 0; i < roots.size() && !context.cut_short(); ++i) {
        children.push_back(children_of(context, std::string(roots[i])));
        needs.push_back(children.back().need);
    }
    const std::vector<std::size_t> shares = fair_shares(needs, context.meta_bytes_for_shares());
    ScanBest best;
    for (std::size_t i = 0; i < children.size() && !context.cut_short(); ++i) {
        scan_root(context, roots[i], children[i], shares[i], target, id, best);
    }
    if (best.name.empty() || context.cut_short()) {
        context.note("match", "none");
        return std::nullopt;
    }
    context.note("match", best.name);
    return SessionLocation{redirect_by_cwd(context, best.root, best.name), best.name};
}
