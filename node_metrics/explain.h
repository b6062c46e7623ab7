// `node-metrics --explain NODE [--id ID] [--json]`: the operator's view of one node resolution,
// from a shell.
#pragma once

#include <string>
#include <string_view>

#include "explain_cli.h"

// The header lines of curl's standard input (each ended by a line feed, the last one perhaps
// not), each credential masked, joined by ", "; "none" when there are none.
std::string masked_header_lines(std::string_view input);

// Resolves the node given on the command line as a request would, with every source reporting
// what it looked at, and prints the trace with the curl call a request would make. The node is
// never called. The exit status: 0 found, 1 not found.
int explain_node(const ExplainArgs& args);
