// Fixtures shared by the locator's unit tests: the kaelix-tmux stand-in, a scoped current
// directory, and worktrees that hold sessions.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "direct_lookup.h"
#include "locate_context.h"
#include "test_support.h"

// The kaelix-tmux stand-in of the unit-test process: tests name it in KAELIX_TMUX_BIN before they
// build a context, and change what it prints. Its folder name holds a space, so the command's
// quoting counts.
class FakeRegistryTool {
public:
    static FakeRegistryTool& instance();
    const std::string& path() const { return path_; }
    // What the tool prints from now on; empty by default and after every test that changed it.
    void prints(std::string_view output) const;
    int runs() const;
    std::vector<std::string> last_argv() const;

private:
    FakeRegistryTool();
    std::string dir() const { return temp_ / "tool folder"; }

    test_support::ScopedTempDir temp_;
    std::string path_;
};

// Makes the registry tool print `output` for the life of the object, then print nothing again.
class ScopedRegistryOutput {
public:
    explicit ScopedRegistryOutput(std::string_view output = "") { FakeRegistryTool::instance().prints(output); }
    ~ScopedRegistryOutput() { FakeRegistryTool::instance().prints(""); }
    ScopedRegistryOutput(const ScopedRegistryOutput&) = delete;
    ScopedRegistryOutput& operator=(const ScopedRegistryOutput&) = delete;
    void set(std::string_view output) const { FakeRegistryTool::instance().prints(output); }
};

// Runs a test inside a folder, so that relative paths (such as the Windows folder names,
// which are plain relative names on POSIX) land in the test's own temporary folder.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedCwd() { std::filesystem::current_path(saved_); }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path saved_;
};

// The names of the entries of `dir` other than `name`.
std::vector<std::string> names_besides(const std::string& dir, const std::string& name);

// The entries of `roots`, in order.
std::vector<std::string> entries_of(const SessionRoots& roots);

// `path` made a worktree whose .kaelix/sessions holds the session `session` with `meta`.
std::string make_worktree(const std::string& path, const std::string& session = "s1", std::string_view meta = "{}");

// A scrubbed environment and a temporary folder; each stage test makes the contexts it needs.
class StageTest : public testing::Test {
protected:
    StageTest() { test_support::scrub_program_environment(env_); }
    // A new context, which reads the environment as it is now; valid until the next call.
    LocateContext& new_context() { return context_.emplace(); }

    test_support::ScopedEnv env_;
    test_support::ScopedTempDir temp_;
    std::optional<LocateContext> context_;
};

// A scrubbed environment with an empty code-base folder, so no test reaches a real tool or folder.
class LocatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::scrub_program_environment(env);
        env.set("KAELIX_CODEBASES_DIR", tmp / "no-codebases");
        env.set("KAELIX_TMUX_BIN", "/bin/true");
        env.set("KAELIX_CONFIG_BIN", "/bin/true");
    }

    // A session directory <root>/<name> holding `file` with `content`.
    void add_session(const std::string& root, const std::string& name, const std::string& file,
                     const std::string& content = "{}") {
        test_support::write_file(root + "/" + name + "/" + file, content);
    }

    // The whole table that a new context builds from the environment now.
    std::vector<std::string> built_roots() {
        LocateContext context;
        build_session_roots(context, "");
        return entries_of(context.roots());
    }

    test_support::ScopedTempDir tmp;
    test_support::ScopedEnv env;
};
