// node-metrics' resident mode: one process answers many metrics requests, each on a thread of
// the work pool, so a slow node or a hung tool never holds the loop.
#pragma once

#include <optional>

#include "explain_cli.h"

// Threads of the work pool at most: metrics requests that may wait at once on their node.
inline constexpr unsigned k_metrics_pool_threads = 32;

// The exit status of node-metrics' resident mode when its start asks for it (run_resident in
// common/resident_main.h); nothing otherwise, and always on Windows, which serves CGI only.
std::optional<int> run_resident_metrics(int argc, const char* const* argv, const ProgramUsage& usage);
