#include "explain.h"

#include <optional>
#include <string>
#include <string_view>

#include "explain_cli.h"
#include "locate_context.h"
#include "locator.h"
#include "platform.h"
#include "search_trace.h"
#include "slot_stream.h"

namespace {

// What the folder named after the id in `root` is to a search that did not find the session
// there, reported to `trace`; the step that would let the search find it, nothing when that
// folder simply does not exist.
std::optional<std::string> session_folder_step(SearchTrace& trace, std::string_view root, std::string_view id) {
    const std::string session = join_slash(root, id);
    const PathProblem folder = folder_problem(session);
    if (folder.existence == PathProblem::Existence::missing) {
        return std::nullopt;
    }
    if (folder.existence == PathProblem::Existence::unknown) {
        report_problem(trace, session, folder, "the session folder cannot be looked for");
        return "access for this account to " + std::string(root) + " (" + folder.reason + ")";
    }
    if (!is_existing_directory(session.c_str())) {
        report_problem(trace, session, folder, "no session");
        return session + " as a session folder (" + folder.reason + ")";
    }
    const std::string meta = join_slash(session, "meta.json");
    const PathProblem meta_problem = file_problem(meta, LastLink::followed);
    switch (meta_problem.existence) {
    case PathProblem::Existence::missing:
        trace.path(session, true, "holds neither conversation.json nor meta.json");
        return "a meta.json (or conversation.json) in " + session + ", which exists but holds neither";
    case PathProblem::Existence::unknown:
        report_problem(trace, meta, meta_problem, "no session");
        return "access for this account to " + session + " (" + meta_problem.reason + ")";
    case PathProblem::Existence::exists:
        break;
    }
    if (meta_problem.reason.empty()) {
        return std::nullopt;
    }
    report_problem(trace, meta, meta_problem, "no session");
    return meta + " readable by this account (" + meta_problem.reason + ")";
}

// The settings that name session roots, when none of the roots they name is a folder.
std::optional<std::string> roots_setting_step(LocateContext& context) {
    if (context.setting("KAELIX_SESSIONS_DIRS")) {
        const SessionRoots& roots = context.roots();
        for (std::size_t i = 0; i < roots.size(); ++i) {
            if (context.is_directory(std::string(roots[i]))) {
                return std::nullopt;
            }
        }
        return "KAELIX_SESSIONS_DIRS naming folders that exist: none of its entries is a folder";
    }
    const std::optional<std::string_view> sessions_dir = context.setting("KAELIX_SESSIONS_DIR");
    if (sessions_dir && !context.is_directory(std::string(*sessions_dir))) {
        return "KAELIX_SESSIONS_DIR naming the folder that holds the session folders: " + std::string(*sessions_dir) +
               ": " + problem_text(folder_problem(*sessions_dir));
    }
    if (context.roots().size() == 0) {
        return std::string(
            "a session root: KAELIX_SESSIONS_DIRS or KAELIX_SESSIONS_DIR naming the folder that holds "
            "the session folders (no root was found)");
    }
    return std::nullopt;
}

// What an operator should do next after a search that found nothing: first what came close (a
// folder named after the id that is no session, or that this account cannot look into), then a
// setting whose folder is not there, else a new session folder. Never a thing that exists.
std::string next_step_after_miss(SearchTrace& trace, LocateContext& context, std::string_view id) {
    trace.stage("not found");
    const SessionRoots& roots = context.roots();
    std::optional<std::string> step;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        std::optional<std::string> found = session_folder_step(trace, roots[i], id);
        if (!step) {
            step = std::move(found);
        }
    }
    if (!step) {
        step = roots_setting_step(context);
    }
    return step.value_or(
        "a folder named after the id in one of the session roots listed above (KAELIX_SESSIONS_DIRS, "
        "KAELIX_SESSIONS_DIR, ~/.kaelix/sessions), or a meta.json whose \"tmux_session\" is the id");
}

}  // namespace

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
            trace.next_step(next_step_after_miss(trace, context, args.subject));
        }
    }
    return finish_explain(trace, args.json);
}
