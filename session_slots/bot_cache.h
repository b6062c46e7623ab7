// The bot cache: for a short time after the tmux registry stage has found an id's worktree, a
// file named by the id in the cache folder remembers it, so a stream that locates its session
// again every few seconds does not ask the registry each time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "locate_context.h"

// The cache folder is used only while it is this user's alone (open_private_directory), and
// only through the folder opened for that check; otherwise the cache is off for the call.

// Path of the id's cache file; nothing when the id may not have one or no cache folder is named.
std::optional<std::string> bot_cache_path(LocateContext& context, std::string_view id);

// The stage: the session picked in the worktree of the id's fresh cache file, read without
// following a link; a stale cache file, or one whose pick fails, is deleted. Creates nothing.
StageResult bot_cache_stage(LocateContext& context, std::string_view id);
// Remembers `worktree` for `id`, replacing the cache file in one step; creates the cache folder
// (one level, this user's alone) when it is missing. A dry run only says what it would write.
void write_bot_cache(LocateContext& context, std::string_view id, std::string_view worktree);
