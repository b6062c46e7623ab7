// node-metrics: relays a compute node's /sglang_metrics answer to the browser.
#include "cgi_io.h"
#include "explain.h"
#include "explain_cli.h"
#include "metrics_flow.h"
#include "platform.h"
#include "resident_metrics.h"

namespace {

const ProgramUsage k_usage = {
    "node-metrics",
    "relays a compute node's /sglang_metrics answer to the browser.\n"
    "A web server runs it as a CGI program (or, on Linux, as one FastCGI process: --fastcgi); from a\n"
    "shell it explains how a request would find a node.",
    "NODE",
    "resolve NODE as a request would ('' for the default node) and print the call it would make",
    true,
};

}  // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> status = run_resident_metrics(argc, argv, k_usage)) {
        return *status;
    }
    if (command_line_requested(argc)) {
        return run_command_line(argc, argv, k_usage, explain_node);
    }
    cgi_start();
    // A client that went away makes the answer's write fail; the exit status stays 0.
    ignore_broken_pipe();
    // A web server that gives up on a slow node stops the program: its child goes with it.
    install_stop_handler();
    run_metrics_request();
    return 0;
}
