#include "search_trace.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <yyjson.h>

#include "cgi_io.h"
#include "command_runner.h"
#include "command_text.h"
#include "platform.h"
#include "text_util.h"

SearchTrace* g_search_trace = nullptr;

namespace {

// The exit status of a child whose program could not be found or run.
constexpr int k_exit_not_found = 127;

// `text` for a terminal: every control byte (and DEL) written as \xNN, so a name from disk
// cannot move the cursor, retitle the window or hide the lines around it.
std::string terminal_safe(std::string_view text) {
    static constexpr char k_hex_digits[] = "0123456789abcdef";
    std::string safe;
    safe.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            safe += c;
            continue;
        }
        safe += "\\x";
        safe += k_hex_digits[byte >> 4];
        safe += k_hex_digits[byte & 0xF];
    }
    return safe;
}

std::string_view exists_text(const TraceEvent& event) {
    return event.exists ? "exists" : "missing";
}


std::string event_line(const TraceEvent& event) {
    const std::string subject = terminal_safe(event.subject);
    const std::string detail = terminal_safe(event.detail);
    switch (event.kind) {
    case TraceEvent::Kind::path:
        return "  path    " + subject + "  (" + std::string(exists_text(event)) + (detail.empty() ? "" : "; " + detail) +
               ")";
    case TraceEvent::Kind::tool:
        return "  run     " + subject + "  (" + terminal_safe(exit_text(event.subject, event.exit_status)) + ", " +
               std::to_string(event.answer_size) + " bytes of output)";
    case TraceEvent::Kind::passed_over:
        return "  skip    " + subject + ": " + detail;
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
    void add(yyjson_mut_val* object, std::string_view key, std::string_view text) {
        add(object, key, yyjson_mut_strncpy(doc_.get(), text.data(), text.size()));
    }
    void add(yyjson_mut_val* object, std::string_view key, bool value) {
        add(object, key, yyjson_mut_bool(doc_.get(), value));
    }
    void add(yyjson_mut_val* object, std::string_view key, std::int64_t value) {
        add(object, key, yyjson_mut_sint(doc_.get(), value));
    }
    void add(yyjson_mut_val* object, std::string_view key, yyjson_mut_val* value) {
        yyjson_mut_obj_add(object, yyjson_mut_strncpy(doc_.get(), key.data(), key.size()), value);
    }
    void push(yyjson_mut_val* array, std::string_view text) {
        yyjson_mut_arr_add_strncpy(doc_.get(), array, text.data(), text.size());
    }
    std::string write(yyjson_mut_val* root) {
        yyjson_mut_doc_set_root(doc_.get(), root);
        // Paths are bytes, not always UTF-8: they are written as they are.
        const yyjson_write_flag flags = YYJSON_WRITE_PRETTY_TWO_SPACES | YYJSON_WRITE_ALLOW_INVALID_UNICODE;
        std::unique_ptr<char, decltype(&std::free)> text(yyjson_mut_write(doc_.get(), flags, nullptr), &std::free);
        return text ? std::string(text.get()) + "\n" : std::string();
    }

private:
    std::unique_ptr<yyjson_mut_doc, MutDocFree> doc_;
};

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

TraceEvent& SearchTrace::add(TraceEvent::Kind kind, std::string_view subject, std::string_view detail) {
    TraceEvent& event = events_.emplace_back();
    event.kind = kind;
    event.stage = stage_;
    event.subject = subject;
    event.detail = detail;
    return event;
}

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
    const std::string_view before = text.substr(0, std::min(error.pos, text.size()));
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    return "not valid JSON at line " + std::to_string(line) + ", column " + std::to_string(before.size() - line_start + 1) +
           ": " + (error.msg != nullptr ? error.msg : "unreadable");
}

void trace_json_problem(std::string_view name, std::string_view text) {
    if (g_search_trace == nullptr || text.empty()) {
        return;
    }
    if (const std::optional<std::string> problem = json_syntax_problem(text)) {
        g_search_trace->note(name, *problem);
    }
}

std::string exit_text(std::string_view command, const std::optional<int>& exit_status) {
    if (!exit_status || *exit_status == k_exit_not_found) {
        const std::string_view program = command.substr(0, command.find(' '));
        return "not installed (not found on PATH), tried " + std::string(program) +
               (program.find('/') == std::string_view::npos ? " on PATH=" + std::string(env_value("PATH").value_or("")) : "");
    }
    if (*exit_status < 0) {
        return "killed or ended by a signal";
    }
    return "exit status " + std::to_string(*exit_status);
}

void report_listing(SearchTrace& trace, std::string_view dir, bool listed) {
    if (listed) {
        trace.path(dir, true, "listed");
        return;
    }
    const std::string path(dir);
    trace.path(dir, path_exists(path.c_str()), "cannot be listed");
}

std::string render_trace_text(const SearchTrace& trace) {
    std::string text = trace.program() + ": the search for " + trace.subject_name() + " \"" +
                       terminal_safe(trace.subject()) + "\", stage by stage\n";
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
    if (!trace.is_found() && !trace.next_step_text().empty()) {
        text += "  next: " + terminal_safe(trace.next_step_text()) + "\n";
    }
    return text;
}

std::string render_trace_json(const SearchTrace& trace) {
    JsonBuilder json;
    yyjson_mut_val* root = json.object();
    json.add(root, "program", trace.program());
    json.add(root, trace.subject_name(), trace.subject());
    yyjson_mut_val* stages = json.array();
    yyjson_mut_val* events = nullptr;
    const std::string* stage = nullptr;
    for (const TraceEvent& event : trace.events()) {
        if (stage == nullptr || *stage != event.stage) {
            stage = &event.stage;
            yyjson_mut_val* entry = json.object();
            json.add(entry, "stage", event.stage);
            events = json.array();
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
            json.push(call, mask_credential_arg(arg));
        }
        json.add(result, "call", call);
    }
    if (!trace.is_found() && !trace.next_step_text().empty()) {
        json.add(result, "next", trace.next_step_text());
    }
    json.add(root, "result", result);
    return json.write(root);
}
