// The locator's fast stages: pointer files, pipeline workspaces and the bot cache.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session_paths.h"

// Worktree named by the id's pointer file under the configured and fixed bases.
std::optional<std::string> find_pointer_worktree(std::string_view id);
// Best worktree of the pipeline job that "pipeline-<job>" names, under the usual bases.
std::optional<std::string> find_pipeline_worktree(std::string_view id);
// The same under the given workspace bases, in order.
std::optional<std::string> find_pipeline_worktree_in(std::string_view id, const std::vector<std::string>& bases);

// Path of the id's cache file (creating the cache directory); nothing when the id may not
// have one or no cache directory can be named.
std::optional<std::string> bot_cache_path(std::string_view id);
// The cache folder is used only while it is this user's alone (open_private_directory), and
// only through the folder opened for that check; otherwise the cache is off for the call.

// The session picked in the worktree of the id's fresh cache file, read without following a
// link; a stale cache file, or one whose pick fails, is deleted.
std::optional<SessionLocation> read_bot_cache(std::string_view id);
// Remembers `worktree` for `id`, replacing the cache file in one step.
void write_bot_cache(std::string_view id, std::string_view worktree);
