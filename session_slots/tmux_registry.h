// The tmux registry stage: the worktree that kaelix-tmux names for the id, and the session the
// picker chooses in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "locate_context.h"

// The stage: the session picked in the registry's worktree for `id`; a hit is written to the
// bot cache. The worktree, found or not, is kept in the context for the cwd scan.
StageResult tmux_registry_stage(LocateContext& context, std::string_view id);

// Worktree that the kaelix-tmux registry gives for `id`; nothing when none.
std::optional<std::string> query_tmux_registry(LocateContext& context, std::string_view id);
// The same from the registry's JSON text (what kaelix-tmux --list --output-json prints), with
// the table `roots` for a session named without its worktree.
std::optional<std::string> registry_worktree(std::string_view registry_json,
                                             std::string_view id,
                                             const SessionRoots& roots);
