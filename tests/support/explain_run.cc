/*
 * Runs a program with `--json` added and turns what it prints into a flat record that tests can
 * query. The run's exit status and both output streams are stored first, then the output is parsed
 * from that same record, so a run whose output can't be read still comes back with its raw text.
 * Events nested under stages become one list in which each event carries its stage name, and the
 * stage queries work on that list alone.
 */
#include "explain_run.h"

#include <memory>

#include <yyjson.h>

namespace test_support {
namespace {

// Copies by length, so the text outlives the document and keeps embedded NULs. A missing or
// non-string value gives an empty string.
std::string text_of(yyjson_val* value) {
    return yyjson_is_str(value) ? std::string(yyjson_get_str(value), yyjson_get_len(value)) : std::string();
}

ExplainedEvent read_event(const std::string& stage, yyjson_val* object) {
    ExplainedEvent event;
    event.stage = stage;
    // The first key present decides the kind, so an object with both "path" and "note" is read as
    // a "path".
    for (const char* kind : {"path", "command", "passed_over", "note"}) {
        if (yyjson_obj_get(object, kind) != nullptr) {
            event.kind = kind;
            event.subject = text_of(yyjson_obj_get(object, kind));
            break;
        }
    }
    // No break here: if several of these keys are present, the last in this order wins, "value"
    // over "reason" over "detail".
    for (const char* detail : {"detail", "reason", "value"}) {
        if (yyjson_obj_get(object, detail) != nullptr) {
            event.detail = text_of(yyjson_obj_get(object, detail));
        }
    }
    event.exists = yyjson_is_true(yyjson_obj_get(object, "exists"));
    // Left unset unless the value is an integer, so a status of 0 stays distinct from none.
    if (yyjson_val* status = yyjson_obj_get(object, "exit_status"); yyjson_is_int(status)) {
        event.exit_status = static_cast<int>(yyjson_get_sint(status));
    }
    return event;
}

void read_trace(Explained& explained) {
    // Output that isn't JSON gives a null document; the yyjson getters pass null along, and the
    // shape check below then returns with `parsed` still false.
    const std::unique_ptr<yyjson_doc, decltype(&yyjson_doc_free)> doc(
        yyjson_read(explained.out.data(), explained.out.size(), 0), &yyjson_doc_free);
    yyjson_val* root = yyjson_doc_get_root(doc.get());
    yyjson_val* stages = yyjson_obj_get(root, "stages");
    yyjson_val* result = yyjson_obj_get(root, "result");
    if (!yyjson_is_bool(yyjson_obj_get(root, "found")) || !yyjson_is_arr(stages) || !yyjson_is_obj(result)) {
        return;
    }
    explained.parsed = true;
    explained.found = yyjson_is_true(yyjson_obj_get(root, "found"));
    yyjson_obj_iter settings = yyjson_obj_iter_with(yyjson_obj_get(root, "settings"));
    while (yyjson_val* name = yyjson_obj_iter_next(&settings)) {
        yyjson_val* value = yyjson_obj_iter_get_val(name);
        explained.settings[text_of(name)] =
            yyjson_is_str(value) ? std::optional<std::string>(text_of(value)) : std::nullopt;
    }
    std::size_t index = 0;
    std::size_t count = 0;
    yyjson_val* stage = nullptr;
    yyjson_arr_foreach(stages, index, count, stage) {
        const std::string name = text_of(yyjson_obj_get(stage, "stage"));
        std::size_t event_index = 0;
        std::size_t event_count = 0;
        yyjson_val* event = nullptr;
        yyjson_arr_foreach(yyjson_obj_get(stage, "events"), event_index, event_count, event) {
            explained.events.push_back(read_event(name, event));
        }
    }
    yyjson_obj_iter iter = yyjson_obj_iter_with(result);
    while (yyjson_val* key = yyjson_obj_iter_next(&iter)) {
        yyjson_val* value = yyjson_obj_iter_get_val(key);
        // An array's strings are appended to `call` and its key is dropped; other values are kept
        // by key, non-strings as empty text.
        if (yyjson_is_arr(value)) {
            std::size_t arg_index = 0;
            std::size_t arg_count = 0;
            yyjson_val* arg = nullptr;
            yyjson_arr_foreach(value, arg_index, arg_count, arg) {
                explained.call.push_back(text_of(arg));
            }
        } else {
            explained.result[text_of(key)] = text_of(value);
        }
    }
}

}  // namespace

std::string Explained::result_value(const std::string& name) const {
    const auto found_value = result.find(name);
    return found_value == result.end() ? std::string() : found_value->second;
}

// Merges only neighbouring repeats: events of stages a, a, b, a give a, b, a. A stage without
// events doesn't appear.
std::vector<std::string> Explained::stages() const {
    std::vector<std::string> names;
    for (const ExplainedEvent& event : events) {
        if (names.empty() || names.back() != event.stage) {
            names.push_back(event.stage);
        }
    }
    return names;
}

std::vector<ExplainedEvent> Explained::events_of(std::string_view stage) const {
    std::vector<ExplainedEvent> chosen;
    for (const ExplainedEvent& event : events) {
        if (event.stage == stage) {
            chosen.push_back(event);
        }
    }
    return chosen;
}

Explained run_explain(const std::string& program, std::vector<std::string> args, const CgiEnv& env,
                      const std::string& cwd, std::chrono::milliseconds timeout) {
    args.push_back("--json");
    const CgiResult run = run_program(program, args, env, cwd, timeout);
    Explained explained;
    explained.exit_status = run.exit_status;
    explained.out = run.out;
    explained.err = run.err;
    read_trace(explained);
    return explained;
}

}  // namespace test_support
