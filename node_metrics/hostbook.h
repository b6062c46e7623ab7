// The hostbook tool, which keeps each user's registered servers: `hostbook get` for a named
// node, `hostbook list` for the user's first server, each run and its answer read here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "source_answer.h"

// The hostbook's answer for the named `node` of `user`: the url of the server in the answer of
// `hostbook get` (or its top-level url when it has no server member), a final miss when that is
// missing or empty; ask next unless "ok" is true, and without a user (nothing is run then).
SourceAnswer ask_hostbook_get(std::string_view user, std::string_view node);

// The hostbook's answer when no node is named: the first server's url in the answer of
// `hostbook list` for `user`, cut to 1023 bytes; ask next when the tool gives none (nothing is
// run without a user).
SourceAnswer ask_hostbook_list(std::string_view user);

// ask_hostbook_get on an answer of `hostbook get`.
SourceAnswer hostbook_get_url(std::string_view answer);

// The first server's "url" in an answer of `hostbook list`; nothing when the answer has
// another shape or that url is empty.
std::optional<std::string> first_server_url(std::string_view list_answer);
