// The resident mode's start, the same for both programs: --fastcgi ADDRESS and --max-requests N
// on the command line, or a listening socket handed over, then the loop, the pool and the
// FastCGI front around the program's application.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "explain_cli.h"
#include "resident_server.h"

// Makes the application a resident process serves, once its loop and pool are there.
using ResidentFactory = std::unique_ptr<ResidentApplication> (*)(EventLoop& loop, WorkPool& pool);

// What one program serves in the resident mode.
struct ResidentProgram {
    ProgramUsage usage;
    ResidentFactory make_application;
    unsigned pool_threads;  // threads of the work pool at most
};

// --max-requests: at least 1, at most this many.
inline constexpr std::size_t k_max_requests_limit = 1'000'000;

// What the resident options of a command line ask for; `error` names what was wrong for a usage error.
struct ResidentCommand {
    enum class Action { none, help, serve, usage_error };
    Action action = Action::none;
    std::optional<std::string> address;
    std::size_t max_requests = ResidentOptions().max_open_requests;
    std::string error;
};

// Reads the arguments after the program name when any of them is --fastcgi or --max-requests
// (action serve, or usage_error for anything else among them, a bad address or count, or
// --max-requests without --fastcgi and with no socket handed over), or is --help or -h (help).
// No arguments and a socket handed over (resident_socket_inherited) also serve, since a web
// server that spawns its FastCGI programs may give them CGI variables too. Action none otherwise,
// and for any arguments while GATEWAY_INTERFACE is set: a CGI request never starts a server.
ResidentCommand parse_resident_command(int argc, const char* const* argv);

// The exit status of what parse_resident_command finds: the help with the resident options
// after the others (0), a usage error on standard error (2), or a resident run until it is
// stopped (serve_resident's status). Nothing for action none: the start asks for something else.
std::optional<int> run_resident(int argc, const char* const* argv, const ResidentProgram& program);
