// Runs a program's explain mode (`--explain ... --json`) from a test and reads its trace.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace test_support {

// One report of the trace, as its JSON form gives it.
struct ExplainedEvent {
    std::string stage;
    std::string kind;     // "path", "command", "passed_over" or "note"
    std::string subject;  // the path, command, candidate or note name
    std::string detail;   // the path's detail, the reason, or the note's value
    bool exists = false;
    std::optional<int> exit_status;
};

struct Explained {
    int exit_status = -1;
    std::string out;
    std::string err;
    bool parsed = false;  // the output is one JSON document of the expected shape
    bool found = false;
    std::map<std::string, std::string> result;
    // The settings the search read; nothing for one that is unset or empty.
    std::map<std::string, std::optional<std::string>> settings;
    std::vector<std::string> call;
    std::vector<ExplainedEvent> events;

    // The value of `name` in the result; empty when absent.
    std::string result_value(const std::string& name) const;
    // The stages that reported, in order.
    std::vector<std::string> stages() const;
    // The events of `stage`, in order.
    std::vector<ExplainedEvent> events_of(std::string_view stage) const;
};

// Runs `program` with `args` followed by --json, as a shell user would, and reads its trace.
Explained run_explain(const std::string& program, std::vector<std::string> args, const CgiEnv& env,
                      const std::string& cwd = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace test_support
