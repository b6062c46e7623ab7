#include "cgi_io.h"
#include "metrics_flow.h"
#include "platform.h"

int main() {
    cgi_start();
    // A client that went away makes the answer's write fail; the exit status stays 0.
    ignore_broken_pipe();
    run_metrics_request();
    return 0;
}
