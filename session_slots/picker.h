// Chooses the session inside one worktree that an id stands for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "session_paths.h"

class LocateContext;

// What a session's meta.json says of its tmux session, compared with an id.
enum class TmuxMatch {
    this_id,   // it names the id
    unnamed,   // it names none (or there is no text, or the id is empty)
    other_id,  // it names another one
};

// The tmux session that the meta.json names, compared with `id`.
TmuxMatch tmux_session_match(const std::optional<MetaFields>& meta, std::string_view id);

// The session of <worktree>/.kaelix/sessions that `id` stands for: a session naming the id over an unnamed one, then
// the latest activity, first listed on ties; nothing when no candidate is usable.
std::optional<SessionLocation> pick_session(LocateContext& context, std::string_view worktree, std::string_view id);
