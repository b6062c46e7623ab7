// What a search reports while it runs, for an operator who asks from a shell why a session or a
// node was or was not found. In a request nobody listens: every report first tests one
// process-wide pointer, and no text is built unless it is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_runner.h"

// One thing a search did, in the order it did it.
struct TraceEvent {
    enum class Kind { path, tool, passed_over, note };
    Kind kind = Kind::note;
    std::string stage;    // the stage that was running
    std::string subject;  // the path, the command, the candidate, or the note's name
    std::string detail;   // what was found at the path, why the candidate was passed over, the note's value
    bool exists = false;  // path: whether it exists
    std::optional<int> exit_status;  // tool: nothing when it could not be started; -1 when it did not exit
    std::size_t answer_size = 0;     // tool: bytes of output read
};

// Collects the reports of one search and its outcome.
class SearchTrace : public CommandObserver {
public:
    SearchTrace(std::string program, std::string subject_name, std::string subject);

    // A stage begins; later reports belong to it.
    void stage(std::string_view name);
    // A path was tried; `detail` says what was found there when existence alone does not.
    void path(std::string_view path, bool exists, std::string_view detail = {});
    // A child program ran: its command (secrets masked already), exit status and output size.
    void tool(std::string_view command, std::optional<int> exit_status, std::size_t answer_size) override;
    // A candidate was looked at and not taken.
    void passed_over(std::string_view candidate, std::string_view reason);
    // A value the search used or decided, such as a table's size.
    void note(std::string_view name, std::string_view value);
    // A setting the search read, at its first read: its value, nothing when unset or empty.
    void setting(std::string_view name, std::optional<std::string_view> value);

    // The outcome: found or not, with named values (the slots path, the base URL).
    void found(bool found) { found_ = found; }
    void result(std::string_view name, std::string_view value);
    // The call that a request would make next, argument by argument (secrets masked already).
    void call(std::vector<std::string> argv) { call_ = std::move(argv); }
    // What an operator should look at next when nothing was found.
    void next_step(std::string_view text) { next_step_ = text; }

    const std::string& program() const { return program_; }
    const std::string& subject_name() const { return subject_name_; }
    const std::string& subject() const { return subject_; }
    const std::vector<TraceEvent>& events() const { return events_; }
    const std::vector<std::pair<std::string, std::optional<std::string>>>& settings() const { return settings_; }
    bool is_found() const { return found_; }
    const std::vector<std::pair<std::string, std::string>>& results() const { return results_; }
    const std::vector<std::string>& next_call() const { return call_; }
    const std::string& next_step_text() const { return next_step_; }

private:
    TraceEvent& add(TraceEvent::Kind kind, std::string_view subject, std::string_view detail);

    std::string program_;
    std::string subject_name_;
    std::string subject_;
    std::string stage_;
    std::vector<TraceEvent> events_;
    std::vector<std::pair<std::string, std::optional<std::string>>> settings_;
    bool found_ = false;
    std::vector<std::pair<std::string, std::string>> results_;
    std::vector<std::string> call_;
    std::string next_step_;
};

// The listener of this process; null unless a search is being explained.
extern SearchTrace* g_search_trace;

// The listener, or null: `if (SearchTrace* trace = search_trace()) { trace->... }`.
inline SearchTrace* search_trace() {
    return g_search_trace;
}

// True while a search is being explained: steps that change files on disk only say what they would do.
inline bool explaining() {
    return g_search_trace != nullptr;
}

// What a path is to a search that wanted a folder to list or a file to read, as the system tells
// the account that runs the search.
struct PathProblem {
    enum class Existence { exists, missing, unknown };
    // unknown: the system would not say (a folder above it cannot be searched).
    Existence existence = Existence::exists;
    // Why it gives nothing ("not a folder", "a part of its path is not a folder", the system's
    // error such as "permission denied"); empty when nothing is wrong now, or it simply does not exist.
    std::string reason;
};

// `dir` as a folder to list, links followed.
PathProblem folder_problem(std::string_view dir);
// `path` as a file to read whole: a regular file of at most `max_size` bytes that this account
// may open, reached through a link in its last component only when `last_link` says so.
PathProblem file_problem(std::string_view path, LastLink last_link, std::uintmax_t max_size = UINTMAX_MAX);

// `problem` in words: "does not exist" (with the reason when there is one), else its reason.
std::string problem_text(const PathProblem& problem);

// Reports `path` and its problem; `consequence` says what the search made of it ("not listed").
void report_problem(SearchTrace& trace,
                    std::string_view path,
                    const PathProblem& problem,
                    std::string_view consequence);

// Reports a directory that was listed, or why it could not be.
void report_listing(SearchTrace& trace, std::string_view dir, bool listed);

// Shorthands for reports whose texts exist already; each does nothing when `trace` is null.
inline void trace_stage(SearchTrace* trace, std::string_view name) {
    if (trace != nullptr) {
        trace->stage(name);
    }
}
inline void trace_path(SearchTrace* trace, std::string_view path, bool exists, std::string_view detail = {}) {
    if (trace != nullptr) {
        trace->path(path, exists, detail);
    }
}
inline void trace_passed_over(SearchTrace* trace, std::string_view candidate, std::string_view reason) {
    if (trace != nullptr) {
        trace->passed_over(candidate, reason);
    }
}
inline void trace_note(SearchTrace* trace, std::string_view name, std::string_view value) {
    if (trace != nullptr) {
        trace->note(name, value);
    }
}
inline void trace_listing(SearchTrace* trace, std::string_view dir, bool listed) {
    if (trace != nullptr) {
        report_listing(*trace, dir, listed);
    }
}
// Reports why the folder `dir` gave nothing; the disk is looked at only when `trace` listens.
inline void trace_folder_problem(SearchTrace* trace, std::string_view dir, std::string_view consequence) {
    if (trace != nullptr) {
        report_problem(*trace, dir, folder_problem(dir), consequence);
    }
}
// Reports why the file at `path` gave nothing (see file_problem); likewise only when `trace` listens.
inline void trace_file_problem(SearchTrace* trace,
                               std::string_view path,
                               LastLink last_link,
                               std::uintmax_t max_size,
                               std::string_view consequence) {
    if (trace != nullptr) {
        report_problem(*trace, path, file_problem(path, last_link, max_size), consequence);
    }
}

// The same shorthands for the listener of this process.
inline void trace_stage(std::string_view name) {
    trace_stage(g_search_trace, name);
}
inline void trace_path(std::string_view path, bool exists, std::string_view detail = {}) {
    trace_path(g_search_trace, path, exists, detail);
}
inline void trace_passed_over(std::string_view candidate, std::string_view reason) {
    trace_passed_over(g_search_trace, candidate, reason);
}
inline void trace_note(std::string_view name, std::string_view value) {
    trace_note(g_search_trace, name, value);
}
inline void trace_listing(std::string_view dir, bool listed) {
    trace_listing(g_search_trace, dir, listed);
}

// Makes `trace` the listener for its own lifetime.
class ScopedSearchTrace {
public:
    explicit ScopedSearchTrace(SearchTrace& trace) { g_search_trace = &trace; }
    ~ScopedSearchTrace() { g_search_trace = nullptr; }
    ScopedSearchTrace(const ScopedSearchTrace&) = delete;
    ScopedSearchTrace& operator=(const ScopedSearchTrace&) = delete;
};

// Nothing when `text` is one valid JSON document; else "not valid JSON at line L, column C: "
// and the parser's message (lines and columns counted in bytes from 1).
std::optional<std::string> json_syntax_problem(std::string_view text);

// Reports to `trace`, under `name`, why `text` (an answer or file that should be JSON) is not
// valid JSON; nothing for an empty text or a valid one, or when `trace` is null.
void trace_json_problem(SearchTrace* trace, std::string_view name, std::string_view text);
// The same for the listener of this process.
inline void trace_json_problem(std::string_view name, std::string_view text) {
    trace_json_problem(g_search_trace, name, text);
}

// What a tool's exit says when it could not be started or exited 127 (the shell's and the
// spawner's "command not found"): for a bare name "not installed (not found on PATH)", for a
// path why that path cannot be run; else its status.
std::string exit_text(std::string_view command, const std::optional<int>& exit_status);

// The trace as text: the settings read, then stage by stage in search order, then the outcome.
// Nothing printed acts on a terminal: control bytes (C0, DEL) and bytes that are not UTF-8 are
// shown as \xNN; C1 controls (U+0080 to U+009F) and the bidirectional overrides and isolates
// (U+202A to U+202E, U+2066 to U+2069) as \uNNNN.
std::string render_trace_text(const SearchTrace& trace);

// The trace as one JSON document in valid UTF-8: every text exact, except that a byte that is
// not part of valid UTF-8 is written as the four characters \xNN (JSON "\\xNN").
std::string render_trace_json(const SearchTrace& trace);
