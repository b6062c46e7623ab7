// session-slots: streams one agent session's slots.json to the browser as server-sent events.
#include "cgi_io.h"
#include "explain.h"
#include "explain_cli.h"
#include "locate_context.h"
#include "resident_slots.h"
#include "slot_stream.h"

namespace {

const ProgramUsage k_usage = {
    "session-slots",
    "streams one agent session's slots.json to the browser as server-sent events.\n"
    "A web server runs it as a CGI program (or, on Linux, as one FastCGI process: --fastcgi); from a\n"
    "shell it explains how a request would find a session.",
    "ID",
    "search for session ID as a request would and print every place looked at",
    false,
};

}  // namespace

int main(int argc, char** argv) {
    // An engaged result, even a status of 0, ends the process here; only an empty optional lets
    // the shell and CGI paths below run.
    if (const std::optional<int> status = run_resident_slots(argc, argv, k_usage)) {
        return *status;
    }
    if (command_line_requested(argc)) {
        return run_command_line(argc, argv, k_usage, explain_session);
    }
    cgi_start();
    // A refused request still exits with 0, and does so before a locator exists, so no session is
    // searched for.
    if (!check_access()) {
        return 0;
    }
    // The context reads the environment as it is constructed, so later changes would not reach it.
    LocateContext locator;
    return run_slot_stream(locator);
}
