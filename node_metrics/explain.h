// `node-metrics --explain NODE [--id ID] [--json]`: the operator's view of one node resolution,
// from a shell.
#pragma once

#include "explain_cli.h"

// Resolves the node given on the command line as a request would, with every source reporting
// what it looked at, and prints the trace with the curl call a request would make. The node is
// never called. The exit status: 0 found, 1 not found.
int explain_node(const ExplainArgs& args);
