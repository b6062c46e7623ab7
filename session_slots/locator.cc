#include "locator.h"

#include <utility>

#include "bot_cache.h"
#include "cwd_scan.h"
#include "direct_lookup.h"
#include "platform.h"
#include "tmux_registry.h"
#include "worktree_stages.h"

#include "stage_looks.h"

namespace {

struct Stage {
    // A fast stage needs no listing of the code-base folders. Once the fast stages are over, a
    // search cut short in them stops: no later stage is started (nor the tools the table asks).
    bool fast;
    StageResult (*run)(LocateContext& context, std::string_view id);
};

// The stages in order, cheapest first; the first that finds the session ends the search.
constexpr Stage k_stages[] = {
    {true, pointer_file_stage},    // worktree pointer files, then the picker
    {true, pipeline_stage},        // pipeline job workspaces, then the picker
    {false, bot_cache_stage},      // the worktree the registry named a moment ago
    {false, direct_lookup_stage},  // the session-roots table, then the cwd redirect
    {false, tmux_registry_stage},  // kaelix-tmux's worktree for the id; writes the bot cache
    {false, cwd_scan_stage},       // every session's recorded cwd
};

std::optional<SessionLocation> run_stages(LocateContext& context, std::string_view id) {
    bool skip_fast_stages = false;
    bool past_fast_stages = false;
    for (const Stage& stage : k_stages) {
        if (stage.fast && skip_fast_stages) {
            continue;
        }
        if (!stage.fast && !past_fast_stages) {
            past_fast_stages = true;
            if (context.cut_short()) {
                return std::nullopt;
            }
        }
        StageResult result = stage.run(context, id);
        if (result.found || result.then == StageResult::Then::stop) {
            return std::move(result.found);
        }
        skip_fast_stages = skip_fast_stages || result.then == StageResult::Then::after_fast_stages;
    }
    return std::nullopt;
}

}  // namespace

std::optional<SessionLocation> locate_session(LocateContext& context, std::string_view id) {
    if (id.empty()) {
        return std::nullopt;
    }
    const LocateRun run(context);
    std::optional<SessionLocation> found = run_stages(context, id);
    if (context.cut_short()) {
        // What a cut-short search found may not be the session a whole search would choose.
        context.note("search cut short", "a stop was asked for");
        return std::nullopt;
    }
    return found;
}

std::optional<std::string> locate_slots_path(LocateContext& context, std::string_view id) {
    std::optional<SessionLocation> location = locate_session(context, id);
    if (!location) {
        return std::nullopt;
    }
    return slots_path_of(*location);
}
