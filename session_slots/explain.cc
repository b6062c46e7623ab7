#include "explain.h"

#include "explain_cli.h"
#include "locate_context.h"
#include "locator.h"
#include "platform.h"
#include "search_trace.h"
#include "slot_stream.h"

int explain_session(const ExplainArgs& args) {
    SearchTrace trace("session-slots", "id", args.subject);
    {
        LocateContext context(&trace);
        trace.stage("id check");
        if (!is_valid_session_id(args.subject)) {
            trace.passed_over(args.subject, "not 1 to 120 letters, digits, spaces, '-' or '_': a request is answered 400");
            trace.next_step("the id as the page sends it: 1 to 120 letters, digits, spaces, '-' or '_'");
        } else if (const std::optional<std::string> slots_path = locate_slots_path(context, args.subject)) {
            trace.stage("stream");
            const std::optional<FileStatus> status = file_status(slots_path->c_str());
            trace.path(*slots_path, status.has_value(),
                       status && status->is_regular ? "sent whenever it changes" : "sent once it is a regular file");
            trace.found(true);
            trace.result("slots_path", *slots_path);
        } else {
            trace.next_step("a folder named after the id in one of the session roots listed above (KAELIX_SESSIONS_DIRS, "
                            "KAELIX_SESSIONS_DIR, ~/.kaelix/sessions), or a meta.json whose \"tmux_session\" is the id");
        }
    }
    return finish_explain(trace, args.json);
}
