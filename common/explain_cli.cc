#include "explain_cli.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr const char* k_docs_hint =
    "Docs: docs/troubleshooting.md in the source, /usr/share/doc/kaelix-cgi/docs/troubleshooting.md where the\n"
    "package is installed.\n";

// Decides whether the word after --explain or --id can be its value. Only these exact words are
// ruled out, so "--explain -x" explains -x, while "--explain --json" lacks a value. An option
// added to the parser belongs here too, or it could be swallowed as a value.
bool is_own_option(std::string_view arg) {
    return arg == "--explain" || arg == "--json" || arg == "--id" || arg == "--help" || arg == "-h" ||
           arg == "--version";
}

CommandLine usage_error(std::string message) {
    CommandLine line;
    // The action needs no setting, because a new CommandLine starts as a usage error.
    line.error = std::move(message);
    return line;
}

std::string usage_line(const ProgramUsage& usage) {
    std::string line = std::string(usage.name) + " --explain " + usage.subject_name;
    return line + (usage.id_allowed ? " [--id ID] [--json]" : " [--json]");
}

}  // namespace

void print_program_help(const ProgramUsage& usage) {
    std::printf("%s: %s\n\n", usage.name, usage.summary);
    std::printf("usage: %s\n       %s --help | --version\n\n", usage_line(usage).c_str(), usage.name);
    std::printf("  --explain %-5s %s\n", usage.subject_name, usage.subject_help);
    if (usage.id_allowed) {
        std::printf("  --id ID         the session id a request would pass on to the node\n");
    }
    std::printf("  --json          print the search as one JSON document instead of text\n");
    std::printf("  -h, --help      print this help\n");
    std::printf("  --version       print the version\n\n");
    std::printf("Exit status: 0 found, 1 not found, 2 wrong arguments.\n");
    // Run by hand, the program sees only the shell's variables; kaelix-explain gives it the served ones.
    std::printf(
        "Where the package is installed, run it as the web server does (the settings of\n"
        "/etc/kaelix/cgi.env, as www-data, in /usr/lib/kaelix-cgi) with:\n  %s\n",
        usage.id_allowed ? "kaelix-explain node NODE [--id ID] [--json]" : "kaelix-explain session ID [--json]");
    std::printf("%s", k_docs_hint);
}

bool command_line_requested(int argc) {
    // Only presence counts: getenv gives a non-null pointer for an empty value too, so that also
    // means a request.
    return argc > 1 && std::getenv("GATEWAY_INTERFACE") == nullptr;
}

CommandLine parse_command_line(int argc, const char* const* argv, bool id_allowed) {
    CommandLine line;
    // Kept apart from the values because an empty subject or id is accepted, and so an empty
    // string cannot mean "not given".
    bool explain_seen = false;
    bool id_seen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The bounds test comes first, since there is no word to compare after the last argument.
        const bool has_value = i + 1 < argc && !is_own_option(argv[i + 1]);
        if (arg == "--help" || arg == "-h") {
            // Returning at once leaves later words unread, so "--version --jsn" prints the
            // version, but in "--jsn --help" the error comes first.
            line.action = CommandLine::Action::help;
            return line;
        }
        if (arg == "--version") {
            line.action = CommandLine::Action::version;
            return line;
        }
        const bool is_explain = arg == "--explain";
        // Where --id is not allowed it falls through to the unknown option error.
        if (is_explain || (arg == "--id" && id_allowed)) {
            bool& seen = is_explain ? explain_seen : id_seen;
            if (seen) {
                return usage_error(std::string(arg) + " given twice");
            }
            if (!has_value) {
                // node-metrics explains a node, session-slots a session id.
                const bool names_node = is_explain && id_allowed;
                return usage_error(std::string(arg) + (names_node ? " needs a node" : " needs an id"));
            }
            // The value is taken with ++i, which also steps over it, so the loop never reads it as
            // an option.
            seen = true;
            (is_explain ? line.explain.subject : line.explain.id) = argv[++i];
        } else if (arg == "--json") {
            if (line.explain.json) {
                return usage_error("--json given twice");
            }
            line.explain.json = true;
        } else if (arg.starts_with("-")) {
            return usage_error("unknown option " + std::string(arg));
        } else {
            return usage_error("unexpected argument '" + std::string(arg) + "'");
        }
    }
    // Can only be checked after the loop, because --explain may come last.
    if (!explain_seen) {
        return usage_error("nothing to do without --explain");
    }
    line.action = CommandLine::Action::explain;
    return line;
}

int run_command_line(int argc, const char* const* argv, const ProgramUsage& usage,
                     int (*explain)(const ExplainArgs&)) {
    const CommandLine line = parse_command_line(argc, argv, usage.id_allowed);
    switch (line.action) {
    case CommandLine::Action::help:
        print_program_help(usage);
        return 0;
    case CommandLine::Action::version:
        std::printf("%s %s\n", usage.name, KX_VERSION);
        return 0;
    case CommandLine::Action::explain:
        return explain(line.explain);
    case CommandLine::Action::usage_error:
        break;
    }
    std::fprintf(stderr, "%s: %s\nusage: %s\n       %s --help\n", usage.name, line.error.c_str(),
                 usage_line(usage).c_str(), usage.name);
    return k_explain_usage_error;
}

int finish_explain(const SearchTrace& trace, bool json) {
    const std::string text = json ? render_trace_json(trace) : render_trace_text(trace);
    // Written by length and not as a format, so a '%' or a zero byte in the trace goes out
    // unchanged.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return trace.is_found() ? k_explain_found : k_explain_not_found;
}
