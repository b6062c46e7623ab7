// The command line of both programs, for an operator at a shell: --help, --version, and the
// explain mode that shows how a request's search goes.
#pragma once

#include <string>

#include "search_trace.h"

// Exit statuses of a command-line run.
inline constexpr int k_explain_found = 0;
inline constexpr int k_explain_not_found = 1;
inline constexpr int k_explain_usage_error = 2;

// `--explain SUBJECT [--id ID] [--json]`, as given.
struct ExplainArgs {
    std::string subject;
    std::string id;
    bool json = false;
};

// What one program says about itself on its command line.
struct ProgramUsage {
    const char* name;          // "session-slots"
    const char* summary;       // what the program does, one or two lines
    const char* subject_name;  // "ID" or "NODE", as the usage line names it
    const char* subject_help;  // what --explain does with it
    bool id_allowed;           // node-metrics takes --id ID beside the node
};

// What the command line asks for; `error` names what was wrong for a usage error.
struct CommandLine {
    enum class Action { help, version, explain, usage_error };
    Action action = Action::usage_error;
    ExplainArgs explain;
    std::string error;
};

// True when the program was started from a shell: it has arguments and GATEWAY_INTERFACE is not
// set. Every web server sets that variable for a CGI program, and some turn a query without '='
// into arguments, so a request never gets here.
bool command_line_requested(int argc);

// Reads the arguments after the program name, in any order: --help or -h, --version, or
// --explain SUBJECT with --json and (when `id_allowed`) --id ID, each at most once.
CommandLine parse_command_line(int argc, const char* const* argv, bool id_allowed);

// Writes the program's help (what --help prints) to standard output.
void print_program_help(const ProgramUsage& usage);

// Runs what the command line asks for: help and version on standard output (status 0), a usage
// error on standard error (status 2), else `explain` with the parsed arguments.
int run_command_line(int argc, const char* const* argv, const ProgramUsage& usage,
                     int (*explain)(const ExplainArgs&));

// Writes the trace to standard output, as JSON or as text; the exit status for its outcome.
int finish_explain(const SearchTrace& trace, bool json);
