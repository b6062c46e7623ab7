#include "cgi_io.h"
#include "explain.h"
#include "explain_cli.h"
#include "metrics_flow.h"
#include "platform.h"

int main(int argc, char** argv) {
    if (explain_requested(argc)) {
        return explain_node(argc, argv);
    }
    cgi_start();
    // A client that went away makes the answer's write fail; the exit status stays 0.
    ignore_broken_pipe();
    // A web server that gives up on a slow node stops the program: its child goes with it.
    install_stop_handler();
    run_metrics_request();
    return 0;
}
