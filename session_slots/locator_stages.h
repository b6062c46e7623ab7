// The locator's fast stages (pointer files, pipeline workspaces, bot cache) and its
// fallbacks (tmux registry, working-directory scan).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "locator.h"

// Worktree named by the id's pointer file under the configured and fixed bases.
std::optional<std::string> find_pointer_worktree(std::string_view id);
// Best worktree of the pipeline job that "pipeline-<job>" names, under the usual bases.
std::optional<std::string> find_pipeline_worktree(std::string_view id);
// The same under the given workspace bases, in order.
std::optional<std::string> find_pipeline_worktree_in(std::string_view id, const std::vector<std::string>& bases);

// Path of the id's cache file (creating the cache directory); nothing when the id may not
// have one or no cache directory can be named.
std::optional<std::string> bot_cache_path(std::string_view id);
// The session picked in the worktree of the id's fresh cache file; a stale cache file, or one
// whose pick fails, is deleted.
std::optional<SessionLocation> read_bot_cache(std::string_view id);
// Remembers `worktree` for `id`, replacing the cache file in one step.
void write_bot_cache(std::string_view id, std::string_view worktree);

// Worktree that the kaelix-tmux registry gives for `id`; nothing when none.
std::optional<std::string> query_tmux_registry(std::string_view id, const SessionRoots& roots);
// The same from the registry's JSON text (what kaelix-tmux --list --output-json prints).
std::optional<std::string> registry_worktree(std::string_view registry_json, std::string_view id,
                                             const SessionRoots& roots);
// True when a recorded cwd matches the scan target (same path, tail rule, dash rule).
bool cwd_matches(std::string_view recorded, std::string_view target);
// The latest session whose recorded cwd matches `target` and whose tmux session is not another one.
std::optional<SessionLocation> scan_session_cwds(std::string_view target, std::string_view id,
                                                 const SessionRoots& roots);
