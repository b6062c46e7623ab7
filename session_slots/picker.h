// Chooses the session inside one worktree that an id stands for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "locator.h"

// 1 when the meta.json text names `id` as its tmux session, 0 when it names none (or there
// is no text, or the id is empty), -1 when it names another one.
int tmux_session_match(const std::optional<std::string>& meta_text, std::string_view id);

// The session of <worktree>/.kaelix/sessions that `id` stands for: tmux match 1 over 0, then
// the latest activity, first listed on ties; nothing when no candidate is usable.
std::optional<SessionLocation> pick_session(std::string_view worktree, std::string_view id);
