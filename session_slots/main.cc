// session-slots: streams one agent session's slots.json to the browser as server-sent events.
#include "cgi_io.h"
#include "explain.h"
#include "explain_cli.h"
#include "slot_stream.h"

int main(int argc, char** argv) {
    if (explain_requested(argc)) {
        return explain_session(argc, argv);
    }
    cgi_start();
    if (!check_access()) {
        return 0;
    }
    return run_slot_stream();
}
