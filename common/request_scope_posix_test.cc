// A request scope makes a thread read, start children and write as the request it works for,
// and never as the process it runs in.
#include "request_scope.h"

#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cgi_io.h"
#include "command_runner.h"
#include "command_runner_test_support.h"
#include "request_params.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;
using Variables = std::vector<std::pair<std::string, std::string>>;

// Collects what the request writes; gone once `gone_now` is set.
class CollectedOutput : public RequestOutput {
public:
    bool write(std::string_view bytes) override {
        // A refused write leaves `written` as it was, so a test can still see what arrived before
        // the client went.
        if (gone_now) {
            return false;
        }
        written.append(bytes);
        return true;
    }
    bool gone() const override { return gone_now; }

    std::string written;
    bool gone_now = false;
};

// A lookup compares the whole name and needs '=' right after it. "A" therefore skips "AB=2", whose
// second character is 'B', and "B" does not match the tail of "AB". Names here differ by case, so
// "a" finds nothing.
TEST(RequestEnvironment, FirstOfANameCountsAndEmptyValuesAreSet) {
    const RequestEnvironment environment(Variables{{"A", "1"}, {"AB", "2"}, {"A", "3"}, {"EMPTY", ""}, {"X=Y", "bad"}});
    struct Case {
        const char* name;
        std::optional<std::string_view> value;
    };
    for (const Case& c : std::vector<Case>{
             {"A", "1"}, {"AB", "2"}, {"EMPTY", ""}, {"B", std::nullopt}, {"", std::nullopt}, {"a", std::nullopt}}) {
        EXPECT_EQ(environment.value(c.name), c.value) << c.name;
    }
}

// The process holds a different value for both names, so a fallback to its environment would show
// up as "/from/the/process" or "id=process".
TEST(RequestScope, ReadsTheRequestsVariablesNeverTheProcesss) {
    ScopedEnv env;
    env.set("KAELIX_SESSIONS_DIR", "/from/the/process");
    env.set("QUERY_STRING", "id=process");
    const RequestEnvironment environment(Variables{{"QUERY_STRING", "id=request"}, {"EMPTY", ""}});
    {
        // The scope copies the world but not what its pointers lead to, so `environment` is
        // declared outside the block and outlives it.
        const RequestScope scope({&environment, nullptr, nullptr});
        EXPECT_EQ(env_value("KAELIX_SESSIONS_DIR"), std::nullopt);
        EXPECT_EQ(query_param("id", 64), "request");
        // Set but empty: the raw read tells it from unset, the setting read does not.
        ASSERT_NE(request_variable("EMPTY"), nullptr);
        EXPECT_EQ(env_value("EMPTY"), std::nullopt);
        const RequestEnvironment inner(Variables{{"QUERY_STRING", "id=inner"}});
        {
            // The nested scope remembers the outer request and puts it back when its block ends,
            // which the next read of "id" confirms.
            const RequestScope nested({&inner, nullptr, nullptr});
            EXPECT_EQ(query_param("id", 64), "inner");
        }
        EXPECT_EQ(query_param("id", 64), "request");
    }
    // With the outermost scope gone the current request is null again, and reads go back to the
    // process's environment.
    EXPECT_EQ(env_value("KAELIX_SESSIONS_DIR"), "/from/the/process");
    EXPECT_EQ(query_param("id", 64), "process");
}

TEST(RequestScope, EachThreadHasItsOwnRequest) {
    const RequestEnvironment environment(Variables{{"KAELIX_X", "request"}});
    const RequestScope scope({&environment, nullptr, nullptr});
    // Starts with a value, so the null result expected below can come only from the assignment in
    // the thread.
    std::optional<std::string_view> seen_elsewhere = "unset";
    // The current request is thread-local: a new thread starts with none, although this one has a
    // scope open, and reads the process's environment.
    std::thread other([&] { seen_elsewhere = env_value("KAELIX_X"); });
    other.join();
    EXPECT_EQ(env_value("KAELIX_X"), "request");
    EXPECT_EQ(seen_elsewhere, std::nullopt);
}

TEST(RequestScope, ChildrenGetTheRequestsEnvironmentWithoutItsSecrets) {
    ScopedEnv env;
    env.set("KX_PROCESS_ONLY", "process");
    const char* path = std::getenv("PATH");
    // PATH is handed on because the request's environment replaces the process's, and the fallback
    // serves a process that has no PATH itself.
    const RequestEnvironment environment(Variables{{"PATH", path != nullptr ? path : "/usr/bin:/bin"},
                                                   {"KX_REQUEST_ONLY", "request"},
                                                   {"HTTP_AUTHORIZATION", "Bearer secret"},
                                                   {"BOT_PASSWORD", "secret"}});
    const RequestScope scope({&environment, nullptr, nullptr});
    // `env` prints the environment it was started with, one NAME=value a line, so its output is
    // just what the child received.
    CommandStreamPtr stream = open_command_argv("env", {});
    ASSERT_TRUE(stream);
    const std::string seen = read_all(*stream);
    close_command(std::move(stream));
    EXPECT_NE(seen.find("KX_REQUEST_ONLY=request\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("KX_PROCESS_ONLY"), std::string::npos) << seen;
    // Both secret variables contain this word in their values, so one search covers the two of
    // them.
    EXPECT_EQ(seen.find("secret"), std::string::npos) << seen;
}

TEST(RequestScope, AnswersGoToTheRequestsOutputUntilItsClientHasGone) {
    CollectedOutput output;
    RequestStop stop;
    const RequestEnvironment environment;
    const RequestScope scope({&environment, &output, &stop});
    write_json_error("400 Bad Request", "bad id");
    // Comparing the full text also fixes the order: status, content type, blank line, then the
    // JSON body.
    EXPECT_EQ(output.written,
              "Status: 400 Bad Request\r\nContent-Type: application/json; charset=utf-8\r\n\r\n"
              "{\"error\":\"bad id\"}\n");
    EXPECT_FALSE(standard_output_gone());
    // From here the output refuses writes, and that refusal must reach the caller through
    // write_standard_output.
    output.gone_now = true;
    EXPECT_TRUE(standard_output_gone());
    EXPECT_FALSE(write_standard_output("more"));
}

TEST(RequestScope, TheRequestsStopEndsItsChildAtOnceAndNoOtherRequest) {
    RequestStop stop;
    const char* path = std::getenv("PATH");
    const RequestEnvironment environment(Variables{{"PATH", path != nullptr ? path : "/usr/bin:/bin"}});
    const RequestScope scope({&environment, nullptr, &stop});
    EXPECT_FALSE(stop_requested());
    // A thread without a scope has no request, so this request's stop is not its own.
    std::thread other([] { EXPECT_FALSE(stop_requested()); });
    other.join();
    const auto started = std::chrono::steady_clock::now();
    // `exec` turns the shell into the sleep. Otherwise the sleep would be a second process that
    // could hold the output pipe open after the shell had ended.
    CommandStreamPtr stream = open_command_argv("sh", {"-c", "echo started; exec sleep 5"});
    ASSERT_TRUE(stream);
    // Waiting for this line proves the child is running before the stop is asked for.
    EXPECT_EQ(stream->read_line(64), "started");
    // The child now sleeps; only the stop can end the wait for its output before its 5 s.
    stop.request();
    EXPECT_EQ(read_all(*stream), "");
    close_command(std::move(stream));
    EXPECT_TRUE(stop_requested());
    // The limit lies well below the 5 s sleep, so waiting the child out fails the test, while a
    // slow machine still has room.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// True when `fd` is readable now.
bool readable(int fd) {
    // A timeout of 0 makes poll answer at once. POLLIN is tested separately because poll also
    // returns 1 for an error or hang-up alone.
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// The descriptor of a stop is readable once the stop is asked for, whether it was made before,
// after, or while another thread asks for the stop.
TEST(RequestStop, ItsDescriptorIsReadableOnceAskedForWhicheverComesFirst) {
    {
        RequestStop stop;
        const int fd = stop.descriptor();
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(readable(fd));
        // Later calls return the pipe already made, so a waiter may ask again without using up
        // descriptors.
        EXPECT_EQ(stop.descriptor(), fd);
        stop.request();
        EXPECT_TRUE(readable(fd));
    }
    {
        RequestStop stop;
        // No pipe exists yet, so this only sets the flag; descriptor() sees it after making the
        // pipe and signals that pipe itself.
        stop.request();
        EXPECT_TRUE(readable(stop.descriptor()));
    }
    // Two threads race to make the pipe while a third asks for the stop. Many rounds give the
    // different interleavings a chance to occur.
    for (int round = 0; round < 500; ++round) {
        RequestStop stop;
        std::thread asker([&] { stop.request(); });
        // Each thread writes its own element, and both are read only after the joins, so the array
        // needs no lock.
        int made[2] = {-1, -1};
        std::thread maker([&] { made[0] = stop.descriptor(); });
        made[1] = stop.descriptor();
        // Both joins come before the first ASSERT, which returns on failure: destroying a thread
        // that is still joinable would end the whole test process.
        asker.join();
        maker.join();
        ASSERT_EQ(made[0], made[1]) << "round " << round;
        ASSERT_TRUE(stop.requested());
        // Two failed calls would both give -1 and pass the equality check, but poll ignores
        // negative descriptors, so they fail here.
        ASSERT_TRUE(readable(made[0])) << "round " << round;
    }
}

}  // namespace
