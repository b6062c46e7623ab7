// The command line with which an operator asks a program, from a shell, to explain its search.
#pragma once

#include <optional>
#include <string>

#include "search_trace.h"

// Exit statuses of an explain run.
inline constexpr int k_explain_found = 0;
inline constexpr int k_explain_not_found = 1;
inline constexpr int k_explain_usage_error = 2;

// `--explain SUBJECT [--id ID] [--json]`, as given.
struct ExplainArgs {
    std::string subject;
    std::string id;
    bool json = false;
};

// True when the program was started from a shell to explain a search: it has arguments and
// GATEWAY_INTERFACE is not set. Every web server sets that variable for a CGI program, and some
// turn a query without '=' into arguments, so a request never gets here.
bool explain_requested(int argc);

// The arguments of an explain run; nothing when they are not `--explain SUBJECT`, followed in any
// order by `--json` and, when `id_allowed`, `--id ID`, each at most once.
std::optional<ExplainArgs> parse_explain_args(int argc, const char* const* argv, bool id_allowed);

// Writes "usage: " and `usage` to standard output; the usage-error exit status.
int explain_usage(const char* usage);

// Writes the trace to standard output, as JSON or as text; the exit status for its outcome.
int finish_explain(const SearchTrace& trace, bool json);
