// The session locator: turns a session id into (sessions directory, session name), trying
// its stages cheapest first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "locate_context.h"

// The session that `id` names; nothing when no stage finds it or the id is empty.
std::optional<SessionLocation> locate_session(LocateContext& context, std::string_view id);

// "<sessions dir>/<name>/slots.json" for `id`, cut to 2047 bytes; nothing when not found.
std::optional<std::string> locate_slots_path(LocateContext& context, std::string_view id);
