/*
 * Records what a search did and renders the record as terminal text or as JSON. A SearchTrace
 * gathers settings, events and results; an event takes the stage that is current when it is added,
 * so stage has to be called before the events that belong to it. The problem functions ask the
 * file system why a path could not be used, and their answers become event details. Names and
 * details are escaped on rendering, by terminal_safe for text and by valid_utf8 inside JsonBuilder
 * for JSON. Tool outcomes are worded by exit_text during rendering, which may look at the disk and
 * PATH at that later moment.
 */
#include "search_trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <variant>

#include <yyjson.h>

#include "cgi_io.h"
#include "command_runner.h"
#include "command_text.h"
#include "platform.h"
#include "text_util.h"

// Starts null and owns nothing, so code that goes through it has to test it first;
// trace_json_problem accepts null for that reason.
SearchTrace* g_search_trace = nullptr;

namespace {

// The exit status of a child whose program could not be found or run.
constexpr int k_exit_not_found = 127;

constexpr char k_hex_digits[] = "0123456789abcdef";

// One unit of a text that may not be UTF-8: a whole valid UTF-8 character, or one byte that is
// not part of one.
struct TextUnit {
    std::string_view bytes;
    bool valid = false;
    char32_t code_point = 0;
};

// The valid UTF-8 character at the start of `text` (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF), else its first byte alone. `text` must not be empty.
TextUnit first_unit(std::string_view text) {
    // Past the end this gives 0, which lies outside every continuation range, so a character cut
    // off by the end of the text fails the range check below without a length test of its own.
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned lead = byte(0);
    std::size_t length = 0;
    char32_t code_point = 0;
    // The range of the second byte is narrowed for four lead bytes: e0 and f0 raise the lower
    // bound to shut out overlong forms, ed lowers the upper one to shut out surrogates, and f4
    // does so to stop at U+10FFFF.
    unsigned second_low = 0x80;
    unsigned second_high = 0xbf;
    if (lead < 0x80) {
        return {text.substr(0, 1), true, lead};
    }
    // Lead bytes 80 to bf are continuation bytes, and c0 and c1 could start only overlong forms;
    // they fall through to the invalid case.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code_point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code_point = lead & 0x0f;
        second_low = lead == 0xe0 ? 0xa0 : 0x80;
        second_high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code_point = lead & 0x07;
        second_low = lead == 0xf0 ? 0x90 : 0x80;
        second_high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return {text.substr(0, 1), false, 0};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned next = byte(i);
        const bool fits = i == 1 ? next >= second_low && next <= second_high : next >= 0x80 && next <= 0xbf;
        // Gives up one byte and not the whole sequence, so the scan resumes right behind it. For
        // the bytes e2 41 the result is one invalid byte and then a normal "A".
        if (!fits) {
            return {text.substr(0, 1), false, 0};
        }
        // Each continuation byte adds six bits. For c3 a9: the lead leaves 3, 3 << 6 is 0xc0, and
        // or-ing in 0x29 gives U+00E9.
        code_point = (code_point << 6) | (next & 0x3f);
    }
    return {text.substr(0, length), true, code_point};
}

// Calls `visit` with each unit of `text` in order.
template <typename Visit>
void for_each_unit(std::string_view text, Visit visit) {
    // Ends because a unit of a non-empty text is at least one byte long, so the text shrinks on
    // each pass.
    while (!text.empty()) {
        const TextUnit unit = first_unit(text);
        visit(unit);
        text.remove_prefix(unit.bytes.size());
    }
}

void append_byte_escape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += k_hex_digits[byte >> 4];
    out += k_hex_digits[byte & 0xF];
}

// Characters that act on a terminal, or that reorder the text around them, though valid UTF-8.
bool acts_on_terminal(char32_t code_point) {
    return code_point < 0x20 || code_point == 0x7f || (code_point >= 0x80 && code_point <= 0x9f) ||
           (code_point >= 0x202a && code_point <= 0x202e) || (code_point >= 0x2066 && code_point <= 0x2069);
}

// `text` for a terminal: control bytes as \xNN, C1 controls and bidirectional overrides as
// \uNNNN, bytes that are not UTF-8 as \xNN, so a name from disk cannot move the cursor, retitle
// the window, reorder or hide the lines around it.
std::string terminal_safe(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    for_each_unit(text, [&](const TextUnit& unit) {
        // In both cases the unit is a single byte, so front() covers all of it.
        if (!unit.valid || (unit.code_point < 0x80 && acts_on_terminal(unit.code_point))) {
            append_byte_escape(safe, static_cast<unsigned char>(unit.bytes.front()));
        } else if (acts_on_terminal(unit.code_point)) {
            safe += "\\u";
            // Four hex digits are enough, because the highest code point that gets here is U+2069.
            for (int shift = 12; shift >= 0; shift -= 4) {
                safe += k_hex_digits[(unit.code_point >> shift) & 0xF];
            }
        } else {
            safe += unit.bytes;
        }
    });
    return safe;
}

// `text` as valid UTF-8: each byte that is not part of a valid character written as \xNN.
std::string valid_utf8(std::string_view text) {
    std::string valid;
    valid.reserve(text.size());
    for_each_unit(text, [&](const TextUnit& unit) {
        if (unit.valid) {
            valid += unit.bytes;
        } else {
            append_byte_escape(valid, static_cast<unsigned char>(unit.bytes.front()));
        }
    });
    return valid;
}

// The system's message for `error`, to stand inside a sentence: "permission denied".
std::string system_text(const std::error_code& error) {
    std::string text = error.message();
    while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    if (!text.empty()) {
        text[0] = ascii_lower(text[0]);
    }
    // A system without a message for the code still yields something to print, such as "error 5".
    return text.empty() ? "error " + std::to_string(error.value()) : text;
}

// The problem of a path whose status could not be had.
PathProblem status_error(const std::error_code& error) {
    if (error == std::errc::no_such_file_or_directory) {
        return {PathProblem::Existence::missing, ""};
    }
    if (error == std::errc::not_a_directory) {
        return {PathProblem::Existence::missing, "a part of its path is not a folder"};
    }
    return {PathProblem::Existence::unknown, system_text(error)};
}

// "1 MiB", "256 KiB" or "<n> bytes".
std::string size_text(std::uintmax_t size) {
    constexpr std::uintmax_t k_kib = 1024;
    if (size % (k_kib * k_kib) == 0) {
        return std::to_string(size / (k_kib * k_kib)) + " MiB";
    }
    if (size % k_kib == 0) {
        return std::to_string(size / k_kib) + " KiB";
    }
    return std::to_string(size) + " bytes";
}

// The type of `path` (the target of a link in its last component only when `last_link` says so),
// or the problem that stops a search there.
std::variant<std::filesystem::file_status, PathProblem> status_of(const std::filesystem::path& path,
                                                                  LastLink last_link) {
    std::error_code error;
    // Looks at the last component itself first, without following it; otherwise a link could be
    // neither refused nor told apart from its target.
    const std::filesystem::file_status own = std::filesystem::symlink_status(path, error);
    if (error) {
        return status_error(error);
    }
    if (!std::filesystem::is_symlink(own)) {
        return own;
    }
    if (last_link == LastLink::refused) {
        return PathProblem{PathProblem::Existence::exists, "a link, which this search does not follow"};
    }
    const std::filesystem::file_status target = std::filesystem::status(path, error);
    if (error) {
        // The link itself was seen, so the path exists even when its target does not. An empty
        // reason from status_error means that the target is plainly missing.
        const PathProblem problem = status_error(error);
        return PathProblem{PathProblem::Existence::exists,
                           "a link whose target " + (problem.reason.empty() ? "does not exist" : problem.reason)};
    }
    return target;
}

// The program of a command as its display shows it: the first word, its quotes removed ('...'
// and '\'' as the POSIX shell reads them, "..." as the Windows command interpreter does).
std::string first_command_word(std::string_view command) {
    std::string word;
    char quote = 0;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else {
                word += c;
            }
        } else if (c == ' ') {
            break;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\' && i + 1 < command.size() && command[i + 1] == '\'') {
            word += command[++i];
        } else {
            word += c;
        }
    }
    return word;
}

// True when `program` names a path rather than a name to look up on PATH.
bool names_a_path(std::string_view program) {
    return program.find('/') != std::string_view::npos || program.find(k_path_separator) != std::string_view::npos;
}

std::string_view exists_text(const TraceEvent& event) {
    return event.exists ? "exists" : "does not exist";
}

std::string event_line(const TraceEvent& event) {
    const std::string subject = terminal_safe(event.subject);
    const std::string detail = terminal_safe(event.detail);
    switch (event.kind) {
    case TraceEvent::Kind::path:
        return "  path    " + subject + "  (" + std::string(exists_text(event)) + (detail.empty() ? "" : "; " + detail) +
               ")";
    // exit_text gets the raw subject, not the escaped one: it takes the program's path out of it
    // and looks that path up on disk. Its answer is escaped afterwards, since it can contain that
    // path and PATH.
    case TraceEvent::Kind::tool:
        return "  run     " + subject + "  (" + terminal_safe(exit_text(event.subject, event.exit_status)) + ", " +
               std::to_string(event.answer_size) + " bytes of output)";
    case TraceEvent::Kind::passed_over:
        return "  skip    " + subject + ": " + detail;
    // Leaves the switch for the shared return below, which also gives the function a result for a
    // kind without a case.
    case TraceEvent::Kind::note:
        break;
    }
    return "  note    " + subject + ": " + detail;
}

struct MutDocFree {
    void operator()(yyjson_mut_doc* doc) const { yyjson_mut_doc_free(doc); }
};

// Builds the JSON form; every string, keys included, is copied into the document, so no
// text has to outlive it.
class JsonBuilder {
public:
    JsonBuilder() : doc_(yyjson_mut_doc_new(nullptr)) {}
    yyjson_mut_val* object() { return yyjson_mut_obj(doc_.get()); }
    yyjson_mut_val* array() { return yyjson_mut_arr(doc_.get()); }
    void add(yyjson_mut_val* object, std::string_view key, std::string_view text) { add(object, key, string(text)); }
    // A string literal passed as the value would land here, because a pointer converts to bool
    // before it converts to string_view. Pass a std::string or a string_view for text.
    void add(yyjson_mut_val* object, std::string_view key, bool value) {
        add(object, key, yyjson_mut_bool(doc_.get(), value));
    }
    // Callers cast their numbers to std::int64_t; an int or a std::size_t would be ambiguous
    // between this overload and the bool one.
    void add(yyjson_mut_val* object, std::string_view key, std::int64_t value) {
        add(object, key, yyjson_mut_sint(doc_.get(), value));
    }
    void add(yyjson_mut_val* object, std::string_view key, yyjson_mut_val* value) {
        yyjson_mut_obj_add(object, string(key), value);
    }
    void add_null(yyjson_mut_val* object, std::string_view key) { add(object, key, yyjson_mut_null(doc_.get())); }
    void push(yyjson_mut_val* array, std::string_view text) { yyjson_mut_arr_append(array, string(text)); }
    std::string write(yyjson_mut_val* root) {
        yyjson_mut_doc_set_root(doc_.get(), root);
        // Every text went through valid_utf8, so no string needs the writer's leniency.
        const yyjson_write_flag flags = YYJSON_WRITE_PRETTY_TWO_SPACES;
        // With a null allocator yyjson takes the buffer from malloc, hence std::free. When writing
        // fails the pointer is null and the caller gets an empty string.
        std::unique_ptr<char, decltype(&std::free)> text(yyjson_mut_write(doc_.get(), flags, nullptr), &std::free);
        return text ? std::string(text.get()) + "\n" : std::string();
    }

private:
    // Paths are bytes, not always UTF-8: each text is made valid UTF-8 as it is copied in.
    yyjson_mut_val* string(std::string_view text) {
        const std::string valid = valid_utf8(text);
        return yyjson_mut_strncpy(doc_.get(), valid.data(), valid.size());
    }

    std::unique_ptr<yyjson_mut_doc, MutDocFree> doc_;
};

// The kind shows in the keys used: "path", "command", "passed_over" or "note" holds the subject.
// Readers of the JSON depend on these names.
yyjson_mut_val* event_json(JsonBuilder& json, const TraceEvent& event) {
    yyjson_mut_val* object = json.object();
    switch (event.kind) {
    case TraceEvent::Kind::path:
        json.add(object, "path", event.subject);
        json.add(object, "exists", event.exists);
        if (!event.detail.empty()) {
            json.add(object, "detail", event.detail);
        }
        break;
    case TraceEvent::Kind::tool:
        json.add(object, "command", event.subject);
        json.add(object, "started", event.exit_status.has_value());
        // A tool that did not start has no "exit_status" key at all; "started" being false tells
        // why.
        if (event.exit_status) {
            json.add(object, "exit_status", static_cast<std::int64_t>(*event.exit_status));
        }
        json.add(object, "output_bytes", static_cast<std::int64_t>(event.answer_size));
        json.add(object, "outcome", exit_text(event.subject, event.exit_status));
        break;
    case TraceEvent::Kind::passed_over:
        json.add(object, "passed_over", event.subject);
        json.add(object, "reason", event.detail);
        break;
    case TraceEvent::Kind::note:
        json.add(object, "note", event.subject);
        json.add(object, "value", event.detail);
        break;
    }
    return object;
}

}  // namespace

SearchTrace::SearchTrace(std::string program, std::string subject_name, std::string subject)
    : program_(std::move(program)), subject_name_(std::move(subject_name)), subject_(std::move(subject)) {}

// Fills the fields common to all kinds. The returned reference lets path and tool set their own
// fields, which they do at once, before another event can be added.
TraceEvent& SearchTrace::add(TraceEvent::Kind kind, std::string_view subject, std::string_view detail) {
    TraceEvent& event = events_.emplace_back();
    event.kind = kind;
    event.stage = stage_;
    event.subject = subject;
    event.detail = detail;
    return event;
}

// Applies to later events only; those already recorded keep their stage.
void SearchTrace::stage(std::string_view name) {
    stage_ = name;
}

void SearchTrace::path(std::string_view path, bool exists, std::string_view detail) {
    add(TraceEvent::Kind::path, path, detail).exists = exists;
}

void SearchTrace::tool(std::string_view command, std::optional<int> exit_status, std::size_t answer_size) {
    // A tool's command text hands the shell's process to the tool (posix_tool_command): what it
    // runs is the tool.
    if (command.starts_with(k_exec_prefix)) {
        command.remove_prefix(k_exec_prefix.size());
    }
    TraceEvent& event = add(TraceEvent::Kind::tool, command, {});
    event.exit_status = exit_status;
    event.answer_size = answer_size;
}

void SearchTrace::passed_over(std::string_view candidate, std::string_view reason) {
    add(TraceEvent::Kind::passed_over, candidate, reason);
}

void SearchTrace::note(std::string_view name, std::string_view value) {
    add(TraceEvent::Kind::note, name, value);
}

// No value is stored as nullopt, not as an empty text, so the JSON can show null for it and the
// text report can list it as unset.
void SearchTrace::setting(std::string_view name, std::optional<std::string_view> value) {
    settings_.emplace_back(name, value ? std::optional<std::string>(*value) : std::nullopt);
}

void SearchTrace::result(std::string_view name, std::string_view value) {
    results_.emplace_back(name, value);
}

std::optional<std::string> json_syntax_problem(std::string_view text) {
    yyjson_read_err error{};
    // Without the in-place flag the reader does not write to the text.
    yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(text.data()), text.size(), 0, nullptr, &error);
    if (doc != nullptr) {
        yyjson_doc_free(doc);
        return std::nullopt;
    }
    // The position is a byte offset, held within the text so that substr and the counts below stay
    // valid.
    const std::string_view before = text.substr(0, std::min(error.pos, text.size()));
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    return "not valid JSON at line " + std::to_string(line) + ", column " + std::to_string(before.size() - line_start + 1) +
           ": " + (error.msg != nullptr ? error.msg : "unreadable");
}

void trace_json_problem(SearchTrace* trace, std::string_view name, std::string_view text) {
    // An empty text is passed over in silence: it holds no JSON to judge, though the parser would
    // reject it.
    if (trace == nullptr || text.empty()) {
        return;
    }
    if (const std::optional<std::string> problem = json_syntax_problem(text)) {
        trace->note(name, *problem);
    }
}

PathProblem folder_problem(std::string_view dir) {
    const std::filesystem::path path(dir);
    const auto status = status_of(path, LastLink::followed);
    if (const PathProblem* problem = std::get_if<PathProblem>(&status)) {
        return *problem;
    }
    if (!std::filesystem::is_directory(std::get<std::filesystem::file_status>(status))) {
        return {PathProblem::Existence::exists, "not a folder"};
    }
    std::error_code error;
    // The iterator is not used further. Building it opens the folder, which brings out a refusal
    // that the status check cannot show.
    const std::filesystem::directory_iterator listing(path, error);
    return {PathProblem::Existence::exists, error ? system_text(error) : ""};
}

PathProblem file_problem(std::string_view path, LastLink last_link, std::uintmax_t max_size) {
    // Copied because fopen needs a terminating zero, which a string_view does not promise.
    const std::string name(path);
    const auto status = status_of(name, last_link);
    if (const PathProblem* problem = std::get_if<PathProblem>(&status)) {
        return *problem;
    }
    const std::filesystem::file_status type = std::get<std::filesystem::file_status>(status);
    if (std::filesystem::is_directory(type)) {
        return {PathProblem::Existence::exists, "a folder, not a file"};
    }
    if (!std::filesystem::is_regular_file(type)) {
        return {PathProblem::Existence::exists, "not a regular file"};
    }
    std::error_code error;
    // A size equal to the limit passes. When the size cannot be read the check is skipped, and
    // opening the file decides.
    if (const std::uintmax_t size = std::filesystem::file_size(name, error); !error && size > max_size) {
        return {PathProblem::Existence::exists, "larger than " + size_text(max_size)};
    }
    // Opened as the search opens it, so the system says why this account may not.
    errno = 0;
    const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(name.c_str(), "rb"), &std::fclose);
    if (!file) {
        return {PathProblem::Existence::exists, system_text(std::error_code(errno, std::generic_category()))};
    }
    return {};
}

// Gives an empty text when the path exists and nothing is wrong. A missing path reads "does not
// exist", with the reason in brackets if there is one.
std::string problem_text(const PathProblem& problem) {
    if (problem.existence != PathProblem::Existence::missing) {
        return problem.reason;
    }
    return problem.reason.empty() ? "does not exist" : "does not exist (" + problem.reason + ")";
}

void report_problem(SearchTrace& trace,
                    std::string_view path,
                    const PathProblem& problem,
                    std::string_view consequence) {
    // Puts the cause before the effect, as in "permission denied: not listed"; without a reason
    // the consequence stands alone.
    const std::string detail =
        problem.reason.empty() ? std::string(consequence) : problem.reason + ": " + std::string(consequence);
    if (problem.existence == PathProblem::Existence::unknown) {
        // Neither "exists" nor "does not exist" would be true.
        trace.passed_over(path, detail);
        return;
    }
    trace.path(path, problem.existence == PathProblem::Existence::exists, detail);
}

void report_listing(SearchTrace& trace, std::string_view dir, bool listed) {
    if (listed) {
        trace.path(dir, true, "listed");
        return;
    }
    // The cause is looked for only after the failure, by trying the folder again. If that attempt
    // succeeds there is no reason to give, and the event says just "not listed".
    report_problem(trace, dir, folder_problem(dir), "not listed");
}

std::string exit_text(std::string_view command, const std::optional<int>& exit_status) {
    // No status means that the command did not start, and 127 is how a shell reports a program it
    // could not find. Both go on to the search for a cause below; a tool that itself ends with 127
    // is treated the same way.
    if (exit_status && *exit_status != k_exit_not_found) {
        return *exit_status < 0 ? "killed or ended by a signal" : "exit status " + std::to_string(*exit_status);
    }
    const std::string program = first_command_word(command);
    // A bare name was looked up on PATH, so the PATH in use is the helpful detail, and there is no
    // single file to examine.
    if (!names_a_path(program)) {
        return "not installed (not found on PATH), tried " + program +
               " on PATH=" + std::string(env_value("PATH").value_or(""));
    }
    // A path is not looked up on PATH: what the system says of that path is why it did not run.
    const std::string ended = (exit_status ? "exit status 127 (command not found): " : "not started: ") + program;
    const PathProblem problem = file_problem(program, LastLink::followed);
    // The file is there and can be opened for reading, so what is left is the right to execute it
    // or something it needs in order to start.
    if (problem.existence == PathProblem::Existence::exists && problem.reason.empty()) {
        return ended + " exists, but this account cannot run it, or a program it needs is missing";
    }
    return ended + ": " + problem_text(problem);
}

std::string render_trace_text(const SearchTrace& trace) {
    std::string text = trace.program() + ": the search for " + trace.subject_name() + " \"" +
                       terminal_safe(trace.subject()) + "\", stage by stage\n";
    if (!trace.settings().empty()) {
        text += "\n[settings the search read]\n";
    }
    // Settings without a value are collected here and printed on one line after the others, so
    // they do not crowd out those that have one.
    std::string unset;
    for (const auto& [name, value] : trace.settings()) {
        if (value) {
            text += "  " + terminal_safe(name) + "=" + terminal_safe(*value) + "\n";
        } else {
            unset += (unset.empty() ? "" : ", ") + terminal_safe(name);
        }
    }
    if (!unset.empty()) {
        text += "  unset or empty: " + unset + "\n";
    }
    // Points into the events, so the trace must not change during rendering. Only neighbouring
    // events are compared: a stage that is entered again later gets a second heading.
    const std::string* stage = nullptr;
    for (const TraceEvent& event : trace.events()) {
        if (stage == nullptr || *stage != event.stage) {
            stage = &event.stage;
            text += "\n[" + terminal_safe(event.stage) + "]\n";
        }
        text += event_line(event) + "\n";
    }
    text += std::string("\nresult: ") + (trace.is_found() ? "found" : "not found") + "\n";
    for (const auto& [name, value] : trace.results()) {
        text += "  " + terminal_safe(name) + ": " + terminal_safe(value) + "\n";
    }
    if (!trace.next_call().empty()) {
        text += "  call: " + terminal_safe(display_command(trace.next_call())) + "\n";
    }
    // The next step is advice for a failed search; when something was found it is left out, even
    // if one was set.
    if (!trace.is_found() && !trace.next_step_text().empty()) {
        text += "  next: " + terminal_safe(trace.next_step_text()) + "\n";
    }
    return text;
}

std::string render_trace_json(const SearchTrace& trace) {
    JsonBuilder json;
    yyjson_mut_val* root = json.object();
    json.add(root, "program", trace.program());
    // The subject's name becomes a key beside the fixed ones. It must differ from "program",
    // "settings", "stages", "found" and "result", or the object would hold the same key twice.
    json.add(root, trace.subject_name(), trace.subject());
    yyjson_mut_val* settings = json.object();
    for (const auto& [name, value] : trace.settings()) {
        if (value) {
            json.add(settings, name, *value);
        } else {
            json.add_null(settings, name);
        }
    }
    json.add(root, "settings", settings);
    yyjson_mut_val* stages = json.array();
    yyjson_mut_val* events = nullptr;
    const std::string* stage = nullptr;
    for (const TraceEvent& event : trace.events()) {
        // True for the first event, as stage is still null, so events points to an array before
        // anything is appended to it.
        if (stage == nullptr || *stage != event.stage) {
            stage = &event.stage;
            yyjson_mut_val* entry = json.object();
            json.add(entry, "stage", event.stage);
            events = json.array();
            // Linked in while still empty. The entry refers to this same array, so events appended
            // later appear in it.
            json.add(entry, "events", events);
            yyjson_mut_arr_append(stages, entry);
        }
        yyjson_mut_arr_append(events, event_json(json, event));
    }
    json.add(root, "stages", stages);
    json.add(root, "found", trace.is_found());
    yyjson_mut_val* result = json.object();
    for (const auto& [name, value] : trace.results()) {
        json.add(result, name, value);
    }
    if (!trace.next_call().empty()) {
        yyjson_mut_val* call = json.array();
        for (const std::string& arg : trace.next_call()) {
            // Each argument passes through mask_credential_arg before it enters the JSON. Another
            // place that writes arguments has to do the same, or a credential in the call would be
            // printed.
            json.push(call, mask_credential_arg(arg));
        }
        json.add(result, "call", call);
    }
    if (!trace.is_found() && !trace.next_step_text().empty()) {
        json.add(result, "next", trace.next_step_text());
    }
    // Added even when it is empty, so readers find the "result" object whether or not the search
    // succeeded.
    json.add(root, "result", result);
    return json.write(root);
}
