/*
 * Checks which action and settings a command line leads to, by calling the parser alone, so no
 * server starts. The environment is part of the parser's input, so both tests arrange the
 * variables before they parse.
 */
#include "resident_main.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using Action = ResidentCommand::Action;

// The parser starts at argv[1], so a program name is put in front. The vector is taken by value,
// which leaves the caller's case unchanged.
ResidentCommand parse(std::vector<const char*> args) {
    args.insert(args.begin(), "node-metrics");
    return parse_resident_command(static_cast<int>(args.size()), args.data());
}

TEST(ResidentCommand, ServesOnlyWhatTheResidentOptionsName) {
    test_support::ScopedEnv env;
    // With GATEWAY_INTERFACE set, the rows with arguments would all give none. The LISTEN
    // variables could announce an inherited socket, which would turn the empty row and the lone
    // --max-requests into serve.
    env.unset("GATEWAY_INTERFACE");
    env.unset("LISTEN_PID");
    env.unset("LISTEN_FDS");
    struct Case {
        std::vector<const char*> args;
        Action action;
        const char* error_part;
    };
    // The bad counts cover three refusals: 0 is below the range, "12x" has text left over, and
    // 1000001 is one past the limit. The row ending in -h shows that help wins over a complete
    // --fastcgi.
    const std::vector<Case> cases = {
        {{}, Action::none, ""},
        {{"--explain", "gpu"}, Action::none, ""},
        {{"--help"}, Action::help, ""},
        {{"--fastcgi", "unix:/run/x.sock", "-h"}, Action::help, ""},
        {{"--fastcgi", "unix:/run/x.sock"}, Action::serve, ""},
        {{"--max-requests", "5", "--fastcgi", "127.0.0.1:9000"}, Action::serve, ""},
        {{"--fastcgi"}, Action::usage_error, "needs an address"},
        {{"--fastcgi", "10.0.0.1:9000"}, Action::usage_error, "not a loopback address"},
        {{"--fastcgi", "unix:/a", "--fastcgi", "unix:/b"}, Action::usage_error, "given twice"},
        {{"--fastcgi", "unix:/a", "--explain", "gpu"}, Action::usage_error, "unexpected argument '--explain'"},
        {{"--fastcgi", "unix:/a", "--max-requests", "0"}, Action::usage_error, "a number from 1"},
        {{"--fastcgi", "unix:/a", "--max-requests", "12x"}, Action::usage_error, "a number from 1"},
        {{"--fastcgi", "unix:/a", "--max-requests", "1000001"}, Action::usage_error, "a number from 1"},
        {{"--max-requests", "5"}, Action::usage_error, "needs --fastcgi ADDRESS or a listening socket"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const char* arg : c.args) {
            shown += std::string(arg) + " ";
        }
        SCOPED_TRACE(shown);
        const ResidentCommand command = parse(c.args);
        EXPECT_EQ(command.action, c.action);
        EXPECT_NE(command.error.find(c.error_part), std::string::npos) << command.error;
    }
    // The count stands before the address here, so both values must survive whichever option comes
    // first.
    const ResidentCommand command = parse({"--max-requests", "5", "--fastcgi", "127.0.0.1:9000"});
    EXPECT_EQ(command.address, "127.0.0.1:9000");
    EXPECT_EQ(command.max_requests, 5u);
}

// A query that a web server turns into arguments must never start a server.
TEST(ResidentCommand, StartsNothingForAnyArgumentsOfACgiRequest) {
    test_support::ScopedEnv env;
    env.set("GATEWAY_INTERFACE", "CGI/1.1");
    // The same kind of arguments gives serve and help in the table above; only the variable makes
    // the difference.
    EXPECT_EQ(parse({"--fastcgi", "unix:/tmp/x.sock"}).action, Action::none);
    EXPECT_EQ(parse({"--help"}).action, Action::none);
}

}  // namespace
