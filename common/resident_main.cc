/*
 * Decides from the command line and the environment whether this start becomes a FastCGI server,
 * and runs the server if so. Parsing yields one action with its settings or an error text, and
 * run_resident turns that into output and an exit status, or into nothing so that the caller can
 * go on with its other kinds of start. Serving builds the loop, the pool and the application in
 * that order, and ends the pool first.
 */
#include "resident_main.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "resident_socket.h"

namespace {

// Builds a fresh command, so no option read before the error is carried along with it.
ResidentCommand resident_error(std::string message) {
    ResidentCommand command;
    command.action = ResidentCommand::Action::usage_error;
    command.error = std::move(message);
    return command;
}

// Accepts plain decimal digits and nothing else. For "12x" from_chars reads 12 and stops at 'x',
// so `end` falls short of the text's end and the count is refused; a number too large for size_t
// sets `ec`.
std::optional<std::size_t> parse_count(std::string_view text) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 ||
        value > k_max_requests_limit) {
        return std::nullopt;
    }
    return value;
}

bool is_resident_option(std::string_view arg) {
    return arg == "--fastcgi" || arg == "--max-requests";
}

// The default shown is read from a fresh ResidentOptions, as is the one in ResidentCommand, so the
// help and the behaviour stay in step.
void print_resident_help(const ProgramUsage& usage) {
    std::printf(
        "\nResident mode: %s --fastcgi ADDRESS [--max-requests N]\n"
        "  One process serves FastCGI Responder requests, each answered as the CGI program answers it.\n"
        "  --fastcgi ADDRESS   unix:PATH, a socket file made with mode 0660 (the web server's group\n"
        "                      connects; other accounts cannot): a stale socket there is replaced,\n"
        "                      any other file refused, and the file is removed at the stop.\n"
        "                      Or HOST:PORT on a loopback address: 127.0.0.1, [::1], localhost.\n"
        "  --max-requests N    open requests at most (default %zu, fewer when the descriptor limit\n"
        "                      allows fewer); one more is answered 503.\n"
        "  Started without arguments on a listening socket (descriptor 0, as a web server spawns\n"
        "  FastCGI programs, or systemd's LISTEN_FDS), it serves that socket.\n"
        "  FCGI_WEB_SERVER_ADDRS: the IP addresses (comma-separated) of the web servers that may\n"
        "  connect over TCP; unset, only loopback peers may. SIGTERM or SIGINT stops it within a second.\n",
        usage.name, ResidentOptions().max_open_requests);
}

}  // namespace

ResidentCommand parse_resident_command(int argc, const char* const* argv) {
    if (argc <= 1) {
        // A CGI run never has a listening socket for standard input, whatever its variables say.
        ResidentCommand command;
        if (resident_socket_inherited()) {
            command.action = ResidentCommand::Action::serve;
        }
        return command;
    }
    // Comes before any argument is looked at, so a CGI request's arguments can produce neither the
    // help nor a usage error here.
    if (std::getenv("GATEWAY_INTERFACE") != nullptr) {
        return {};
    }
    bool resident = false;
    // The first pass only classifies. Help wins wherever it stands, and without a resident option
    // the arguments belong to another kind of start: "--explain gpu" alone gives none, but beside
    // --fastcgi it is an error in the second pass.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            ResidentCommand command;
            command.action = ResidentCommand::Action::help;
            return command;
        }
        resident = resident || is_resident_option(arg);
    }
    if (!resident) {
        return {};
    }
    ResidentCommand command;
    // The count has a default, so its value cannot tell whether the option was given; the optional
    // address can.
    bool count_seen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!is_resident_option(arg)) {
            return resident_error("unexpected argument '" + std::string(arg) + "' beside --fastcgi");
        }
        const bool is_address = arg == "--fastcgi";
        if (is_address ? command.address.has_value() : count_seen) {
            return resident_error(std::string(arg) + " given twice");
        }
        if (i + 1 >= argc) {
            return resident_error(std::string(arg) + (is_address ? " needs an address" : " needs a number"));
        }
        // Steps over the value, so the loop sees an option at each turn.
        const std::string_view value = argv[++i];
        if (is_address) {
            std::string error;
            // Parsed only to report a bad address early; the text itself is kept and handed to the
            // server.
            if (!parse_listen_address(value, error)) {
                return resident_error("--fastcgi: " + error);
            }
            command.address = std::string(value);
        } else {
            const std::optional<std::size_t> count = parse_count(value);
            if (!count) {
                return resident_error("--max-requests needs a number from 1 to " +
                                      std::to_string(k_max_requests_limit));
            }
            command.max_requests = *count;
            count_seen = true;
        }
    }
    // A count alone is enough when a listening socket was inherited, since that socket takes the
    // address's place.
    if (!command.address && !resident_socket_inherited()) {
        return resident_error("--max-requests needs --fastcgi ADDRESS or a listening socket handed over");
    }
    command.action = ResidentCommand::Action::serve;
    return command;
}

std::optional<int> run_resident(int argc, const char* const* argv, const ResidentProgram& program) {
    const ResidentCommand command = parse_resident_command(argc, argv);
    switch (command.action) {
    case ResidentCommand::Action::none:
        // Nothing, unlike a status of 0, tells the caller that this start was not handled here.
        return std::nullopt;
    case ResidentCommand::Action::help:
        print_program_help(program.usage);
        print_resident_help(program.usage);
        return 0;
    case ResidentCommand::Action::usage_error:
        std::fprintf(stderr, "%s: %s\nusage: %s --fastcgi ADDRESS [--max-requests N]\n       %s --help\n",
                     program.usage.name, command.error.c_str(), program.usage.name, program.usage.name);
        return k_explain_usage_error;
    case ResidentCommand::Action::serve:
        break;
    }
    ResidentOptions options;
    options.program = program.usage.name;
    options.address = command.address;
    options.max_open_requests = command.max_requests;
    // Declared before the pool and the application, so it is destroyed after both.
    EventLoop loop;
    // The pool's searches allocate what the loop frees; with heaps of their own the process
    // grew some 7 KiB a second under moves and rewrites.
    share_one_heap_among_threads();
    // Held by pointer so that it can be ended early. Plain reverse order would destroy the
    // application first, while pool threads might still be working for it.
    auto pool = std::make_unique<WorkPool>(program.pool_threads);
    const std::unique_ptr<ResidentApplication> app = program.make_application(loop, *pool);
    // Returns only when the run is over; the status is kept while the pool is taken down.
    const int status = serve_resident(options, loop, *pool, *app);
    // The pool's threads end before the application and the loop they work for go.
    pool.reset();
    return status;
}
