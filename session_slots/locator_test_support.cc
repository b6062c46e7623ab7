/*
 * Replaces the registry command with a script that prints a prepared file, and builds the
 * worktrees and plain lists that tests compare.
 */
#include "locator_test_support.h"

#include <gtest/gtest.h>

// One tool serves the whole process and its run count keeps growing, so tests compare counts
// before and after.
FakeRegistryTool& FakeRegistryTool::instance() {
    static FakeRegistryTool tool;
    return tool;
}

FakeRegistryTool::FakeRegistryTool()
    : path_(test_support::write_fake_tool(dir(), "kaelix-tmux", R"(cat "$(dirname "$0")/output")")) {
    // Creates the output file, so the script's cat succeeds before a test sets any output.
    prints("");
}

void FakeRegistryTool::prints(std::string_view output) const {
    test_support::write_file(dir() + "/output", output);
}

int FakeRegistryTool::runs() const {
    return test_support::fake_tool_runs(dir(), "kaelix-tmux");
}

// Needs at least one earlier run, as the index is zero-based.
std::vector<std::string> FakeRegistryTool::last_argv() const {
    return test_support::fake_tool_argv(dir(), "kaelix-tmux", runs() - 1);
}

std::string make_worktree(const std::string& path, const std::string& session, std::string_view meta) {
    test_support::write_file(path + "/.kaelix/sessions/" + session + "/meta.json", meta);
    return path;
}

// Names come in directory order, which is unspecified.
std::vector<std::string> names_besides(const std::string& dir, const std::string& name) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename() != name) {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

std::vector<std::string> entries_of(const SessionRoots& roots) {
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        entries.emplace_back(roots[i]);
    }
    return entries;
}
