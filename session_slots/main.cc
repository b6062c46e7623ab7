// session-slots: streams one agent session's slots.json to the browser as server-sent events.
#include "cgi_io.h"
#include "slot_stream.h"

int main() {
    cgi_start();
    if (!check_access()) {
        return 0;
    }
    return run_slot_stream();
}
