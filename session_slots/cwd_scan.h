// The working-directory scan, the locator's last stage: the latest session of the table whose
// recorded cwd matches the registry's worktree, or the id.
#pragma once

#include <optional>
#include <string_view>

#include "locate_context.h"

// The stage: nothing with an empty table; else the scan, matched against the worktree the
// registry stage named, or against the id when it named none.
StageResult cwd_scan_stage(LocateContext& context, std::string_view id);

// True when a recorded cwd matches the scan target (same path, tail rule, dash rule).
bool cwd_matches(std::string_view recorded, std::string_view target);
// The latest session of the context's table whose recorded cwd matches `target` and whose tmux
// session is not another one.
std::optional<SessionLocation> scan_session_cwds(LocateContext& context, std::string_view target, std::string_view id);
