#include "explain_cli.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

bool explain_requested(int argc) {
    return argc > 1 && std::getenv("GATEWAY_INTERFACE") == nullptr;
}

std::optional<ExplainArgs> parse_explain_args(int argc, const char* const* argv, bool id_allowed) {
    if (argc < 3 || std::string_view(argv[1]) != "--explain") {
        return std::nullopt;
    }
    ExplainArgs args;
    args.subject = argv[2];
    bool id_seen = false;
    for (int i = 3; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--json" && !args.json) {
            args.json = true;
        } else if (arg == "--id" && id_allowed && !id_seen && i + 1 < argc) {
            id_seen = true;
            args.id = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    return args;
}

int explain_usage(const char* usage) {
    std::printf("usage: %s\n", usage);
    return k_explain_usage_error;
}

int finish_explain(const SearchTrace& trace, bool json) {
    const std::string text = json ? render_trace_json(trace) : render_trace_text(trace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return trace.is_found() ? k_explain_found : k_explain_not_found;
}
