// The locator's last resorts: the worktree that the kaelix-tmux registry names for the id,
// and a scan of every session's recorded working directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "session_paths.h"
#include "session_roots.h"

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
