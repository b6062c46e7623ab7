/*
 * Checks how the arguments of a shell run are read and when a start counts as one. The first test
 * runs a table of argument lists through parse_command_line and compares the parsed result,
 * including the exact error text. The second changes GATEWAY_INTERFACE and asks
 * command_line_requested with different argument counts. Nothing is printed or explained by the
 * code under test.
 */
#include "explain_cli.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"

namespace {

using Action = CommandLine::Action;

struct ArgsCase {
    // Starts with a program name, which the parser skips, and has no null pointer at the end, so
    // the parser must stop at the count.
    std::vector<const char*> argv;
    bool id_allowed;
    Action action;
    // Holds the expected subject for explain and the expected message for a usage error; for help
    // and version it is not compared.
    const char* subject_or_error;
    const char* id;
    bool json;
};

TEST(ParseCommandLine, TakesOptionsInAnyOrderAndNamesWhatIsWrong) {
    // Some rows differ only in id_allowed: a lone --explain then needs "a node" instead of "an
    // id", and --id with a value changes from an accepted option to an unknown one.
    const ArgsCase cases[] = {
        {{"p", "--explain", "s1"}, false, Action::explain, "s1", "", false},
        {{"p", "--explain", "s1", "--json"}, false, Action::explain, "s1", "", true},
        {{"p", "--json", "--explain", "s1"}, false, Action::explain, "s1", "", true},
        {{"p", "--explain", "", "--json"}, false, Action::explain, "", "", true},
        {{"p", "--id", "s 1", "--json", "--explain", "gpu"}, true, Action::explain, "gpu", "s 1", true},
        {{"p", "--explain", "-x"}, false, Action::explain, "-x", "", false},
        {{"p", "--help"}, false, Action::help, "", "", false},
        {{"p", "--explain", "s1", "-h"}, false, Action::help, "", "", false},
        {{"p", "--version", "--jsn"}, false, Action::version, "", "", false},
        {{"p", "--jsn", "--help"}, false, Action::usage_error, "unknown option --jsn", "", false},
        {{"p", "--explain"}, false, Action::usage_error, "--explain needs an id", "", false},
        {{"p", "--explain", "--json"}, false, Action::usage_error, "--explain needs an id", "", false},
        {{"p", "--explain"}, true, Action::usage_error, "--explain needs a node", "", false},
        {{"p", "--explain", "gpu", "--id"}, true, Action::usage_error, "--id needs an id", "", false},
        {{"p", "--explain", "gpu", "--id", "--json"}, true, Action::usage_error, "--id needs an id", "", false},
        {{"p", "--explain", "gpu", "--id", "a"}, false, Action::usage_error, "unknown option --id", "", false},
        {{"p", "--explain", "gpu", "--id", "a", "--id", "b"}, true, Action::usage_error, "--id given twice", "", false},
        {{"p", "--explain", "a", "--explain", "b"}, false, Action::usage_error, "--explain given twice", "", false},
        {{"p", "--explain", "s1", "--json", "--json"}, false, Action::usage_error, "--json given twice", "", false},
        {{"p", "--explain", "s1", "extra"}, false, Action::usage_error, "unexpected argument 'extra'", "", false},
        {{"p", "s1"}, false, Action::usage_error, "unexpected argument 's1'", "", false},
        {{"p", "--json"}, false, Action::usage_error, "nothing to do without --explain", "", false},
    };
    for (const ArgsCase& c : cases) {
        const CommandLine line = parse_command_line(static_cast<int>(c.argv.size()), c.argv.data(), c.id_allowed);
        SCOPED_TRACE(c.argv.back());
        // Stops the test at the first wrong action, because the fields checked next have a meaning
        // only for the expected one.
        ASSERT_EQ(line.action, c.action);
        if (c.action == Action::usage_error) {
            EXPECT_EQ(line.error, c.subject_or_error);
        } else if (c.action == Action::explain) {
            EXPECT_EQ(line.explain.subject, c.subject_or_error);
            EXPECT_EQ(line.explain.id, c.id);
            EXPECT_EQ(line.explain.json, c.json);
        }
    }
}

TEST(CommandLineRequested, NeedsArgumentsAndNoGatewayInterface) {
    test_support::ScopedEnv env;
    // Cleared first, so that a value from the environment the tests run in cannot decide the
    // result.
    env.unset("GATEWAY_INTERFACE");
    // A count of 1 is the program name alone.
    EXPECT_FALSE(command_line_requested(1));
    EXPECT_TRUE(command_line_requested(2));
    env.set("GATEWAY_INTERFACE", "CGI/1.1");
    EXPECT_FALSE(command_line_requested(3));
    if (test_support::k_windows) {
        // Skipping leaves the test here, so only the empty value case is lost; the checks above
        // have already run.
        GTEST_SKIP() << "the Windows runtime removes a variable set to an empty value";
    }
    env.set("GATEWAY_INTERFACE", "");
    // Set but empty still counts as set; a check for a non-empty value would take this start for a
    // shell run.
    EXPECT_FALSE(command_line_requested(3));
}

}  // namespace
