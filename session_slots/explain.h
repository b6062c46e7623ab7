// `session-slots --explain ID [--json]`: the operator's view of one locate, from a shell.
#pragma once

#include "explain_cli.h"

// Locates the id given on the command line as a request would, with every stage reporting what it
// looked at, and prints the trace. Writes no cache file and streams nothing. The exit status:
// 0 found, 1 not found.
int explain_session(const ExplainArgs& args);
