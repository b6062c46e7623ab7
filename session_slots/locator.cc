#include "locator.h"

#include "locator_fallbacks.h"
#include "locator_stages.h"
#include "picker.h"
#include "platform.h"
#include "search_trace.h"
#include "session_roots.h"

namespace {

// The session in the worktree that the first fast stage finds (pointer files, then pipeline
// workspaces); only that worktree is picked from, so a failed pick skips the later fast stages.
std::optional<SessionLocation> locate_by_fast_stage(std::string_view id) {
    if (id.find_first_of("/:\\") != std::string_view::npos) {
        trace_stage("pointer files");
        trace_passed_over(id, "holds '/', ':' or '\\': the fast stages are skipped");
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

// The stages in order; the first that finds the session ends the search. A locate that is cut
// short skips the stages after the one that noticed.
std::optional<SessionLocation> run_stages(std::string_view id) {
    if (std::optional<SessionLocation> fast = locate_by_fast_stage(id)) {
        return fast;
    }
    // Cut short in the fast stages: no later stage is started (nor the tools the table asks).
    if (locate_cut_short()) {
        return std::nullopt;
    }
    if (std::optional<SessionLocation> cached = read_bot_cache(id)) {
        return cached;
    }
    SessionRoots& roots = process_session_roots();
    roots.seek(id);
    build_session_roots(roots);
    if (locate_cut_short()) {
        return std::nullopt;
    }
    trace_stage("direct lookup");
    if (std::optional<std::size_t> hit = roots.hit()) {
        if (SearchTrace* trace = search_trace()) {
            trace->path(join_slash(roots[*hit], id), true, "holds conversation.json or meta.json");
        }
        return SessionLocation{redirect_by_cwd(roots[*hit], id), std::string(cut_to_capacity(id, k_name_capacity))};
    }
    trace_passed_over(id, "no table entry holds this session's conversation.json or meta.json");
    const std::optional<std::string> registry_worktree = query_tmux_registry(id, roots);
    if (registry_worktree) {
        if (std::optional<SessionLocation> picked = pick_session(*registry_worktree, id)) {
            write_bot_cache(id, *registry_worktree);
            return picked;
        }
    }
    if (roots.size() == 0) {
        trace_stage("cwd scan");
        trace_passed_over("session roots", "the table is empty: no scan");
        return std::nullopt;
    }
    // A registry worktree without a usable session still tells which cwd to look for.
    return scan_session_cwds(registry_worktree.value_or(std::string(id)), id, roots);
}

}  // namespace

std::optional<SessionLocation> locate_session(std::string_view id) {
    if (id.empty()) {
        return std::nullopt;
    }
    const LocateRun run;
    std::optional<SessionLocation> found = run_stages(id);
    if (locate_cut_short()) {
        // What a cut-short search found may not be the session a whole search would choose.
        trace_note("search cut short",
                   stop_requested() ? "a stop was asked for" : "64 MiB of meta.json read: not found on this run");
        return std::nullopt;
    }
    return found;
}

std::optional<std::string> locate_slots_path(std::string_view id) {
    std::optional<SessionLocation> location = locate_session(id);
    if (!location) {
        return std::nullopt;
    }
    return slots_path_of(*location);
}
