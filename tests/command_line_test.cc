// Both programs' command line as an operator meets it at a shell: help and version on standard
// output, usage errors that say what was wrong on standard error, options in any order, and none
// of it when a web server runs the program.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_answers.h"
#include "test_support.h"

namespace {

using test_support::CgiResult;
using test_support::run_program;
using test_support::ScopedTempDir;

std::string program(const std::string& name) {
    return test_support::program_path(name);
}

struct HelpCase {
    // The program name selects the binary and is also the expected start of its output. The usage
    // line carries its own newline and is looked for anywhere in the output, since the description
    // comes first.
    const char* program;
    const char* option;
    const char* usage_line;
};

TEST(CommandLine, HelpDescribesTheProgramOnStandardOutput) {
    const HelpCase cases[] = {
        {"session-slots", "--help", "usage: session-slots --explain ID [--json]\n"},
        {"session-slots", "-h", "usage: session-slots --explain ID [--json]\n"},
        {"node-metrics", "--help", "usage: node-metrics --explain NODE [--id ID] [--json]\n"},
    };
    ScopedTempDir dir;
    for (const HelpCase& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.option);
        const CgiResult run = run_program(program(c.program), {c.option}, {}, dir.path());
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, "");
        // Searching backwards from position 0 can match only at position 0, so the result is 0
        // exactly when the output starts with the program's name and a colon.
        EXPECT_EQ(run.out.rfind(std::string(c.program) + ": ", 0), 0u) << run.out;
        EXPECT_NE(run.out.find(c.usage_line), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("--json"), std::string::npos);
        EXPECT_NE(run.out.find("docs/troubleshooting.md"), std::string::npos);
    }
}

TEST(CommandLine, VersionIsOneLine) {
    ScopedTempDir dir;
    for (const char* name : {"session-slots", "node-metrics"}) {
        const CgiResult run = run_program(program(name), {"--version"}, {}, dir.path());
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, "");
        // The whole output is compared, so a second line or a missing final newline fails as well
        // as a wrong version.
        EXPECT_EQ(run.out, std::string(name) + " " + KX_TEST_VERSION + "\n");
    }
}

struct UsageCase {
    const char* program;
    std::vector<std::string> args;
    // The text between the program's name and the line break, without either of them.
    const char* error;
};

TEST(CommandLine, UsageErrorNamesWhatWasWrongThenTheUsageLine) {
    // The complete "--explain s1" before "--jsn" shows that a valid request does not excuse a bad
    // option. The "--id" rows show that the option sets differ: session-slots does not know it,
    // while node-metrics takes it once and with a value.
    const UsageCase cases[] = {
        {"session-slots", {"--explain", "s1", "--jsn"}, "unknown option --jsn"},
        {"session-slots", {"--explain"}, "--explain needs an id"},
        {"session-slots", {"--json", "--explain"}, "--explain needs an id"},
        {"session-slots", {"--explain", "s1", "--id", "x"}, "unknown option --id"},
        {"session-slots", {"s1"}, "unexpected argument 's1'"},
        {"session-slots", {"--json"}, "nothing to do without --explain"},
        {"node-metrics", {"--explain"}, "--explain needs a node"},
        {"node-metrics", {"--explain", "gpu", "--id"}, "--id needs an id"},
        {"node-metrics", {"--explain", "gpu", "--id", "a", "--id", "b"}, "--id given twice"},
        {"node-metrics", {"--explain", "gpu", "--url", "http://x"}, "unknown option --url"},
    };
    ScopedTempDir dir;
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.error);
        const CgiResult run = run_program(program(c.program), c.args, {}, dir.path());
        // Status 2 keeps a wrong command line apart from status 1, which a well-formed explain run
        // gives when it finds nothing.
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(run.out, "");
        const std::string name = c.program;
        // For the first row the output must start with "session-slots: unknown option --jsn", a
        // line break and "usage: session-slots --explain ". The rest is left open because the two
        // usage lines differ after that point.
        EXPECT_EQ(run.err.rfind(name + ": " + c.error + "\nusage: " + name + " --explain ", 0), 0u) << run.err;
    }
}

TEST(CommandLine, JsonMayComeBeforeOrAfterTheId) {
    ScopedTempDir dir;
    // Neither path is created, so the search finds nothing. Status 1 is therefore expected below,
    // and the answer must still be JSON.
    const test_support::CgiEnv env = {{"KAELIX_SESSIONS_DIRS", dir / "none"}, {"KAELIX_TMUX_BIN", dir / "none"}};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json", "--explain", "s1"}, std::vector<std::string>{"--explain", "s1", "--json"}}) {
        const CgiResult run = run_program(program("session-slots"), args, env, dir.path());
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.out.rfind("{", 0), 0u) << run.out;
    }
}

TEST(CommandLine, NothingOfItWhenAWebServerRunsTheProgram) {
    ScopedTempDir dir;
    // From a shell these give status 0, 0 and 2. Here GATEWAY_INTERFACE is set, and all three must
    // end in the ordinary answer to a request.
    for (const char* option : {"--help", "--version", "--jsn"}) {
        SCOPED_TRACE(option);
        const CgiResult slots =
            run_program(program("session-slots"), {option}, {{"GATEWAY_INTERFACE", "CGI/1.1"}}, dir.path());
        EXPECT_EQ(slots.out, expected_answers::k_unauthorized);
        EXPECT_EQ(slots.exit_status, 0);
        EXPECT_EQ(slots.err, "");
        const CgiResult metrics =
            run_program(program("node-metrics"), {option}, {{"GATEWAY_INTERFACE", "CGI/1.1"}}, dir.path());
        EXPECT_EQ(metrics.out.rfind("Status: 404 Not Found\r\n", 0), 0u) << metrics.out;
        EXPECT_EQ(metrics.err, "");
    }
}

}  // namespace
