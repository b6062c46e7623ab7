// The FastCGI front against real sockets in a temporary folder, the test FastCGI client as the
// web server and small applications of the test's own: one that echoes its environment, one that
// holds its requests open, one that writes until it is refused, one that waits on a hung child.
#include "resident_server.h"

#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cgi_io.h"
#include "command_runner.h"
#include "fastcgi_client.h"
#include "fastcgi_records.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using fastcgi::ProtocolStatus;
using test_support::CgiEnv;
using test_support::FastcgiConnection;

constexpr auto k_wait = 10s;
// One large write: many times the tests' output bound (options_.max_queued_output).
constexpr std::size_t k_large_bytes = 4 * 1024 * 1024;

// `size` bytes whose order shows: every 4-byte group is its own offset in hexadecimal digits.
std::string ordered_bytes(std::size_t size) {
    std::string bytes;
    bytes.reserve(size + 8);
    for (std::size_t offset = 0; bytes.size() < size; offset += 4) {
        for (int shift = 12; shift >= 0; shift -= 4) {
            bytes += "0123456789abcdef"[(offset >> (shift + 2)) & 0xf];
        }
    }
    bytes.resize(size);
    return bytes;
}

// What the applications saw, for the test thread to wait on.
class Log {
public:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
    }
    // True once `line` has been added `count` times within the wait.
    bool wait_for(const std::string& line, std::size_t count = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, k_wait, [&] { return occurrences(line) >= count; });
    }
    std::size_t count(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        return occurrences(line);
    }

private:
    std::size_t occurrences(const std::string& line) const {
        return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Every request's behaviour is chosen by its own parameter ANSWER.
class TestApplication final : public ResidentApplication {
public:
    TestApplication(EventLoop& loop, WorkPool& pool, Log& log) : loop_(loop), pool_(pool), log_(log) {}

    void start(const std::shared_ptr<ResidentRequest>& request) override {
        const std::string answer(request->environment().value("ANSWER").value_or("echo"));
        request->on_gone([this, request, answer] {
            // Before the line the tests wait for, so they see it once they see that.
            log_.add(request->stop().requested() ? "stop requested" : "stop not requested");
            log_.add("gone " + answer);
        });
        log_.add("start " + answer);
        if (answer == "echo") {
            echo(*request);
        } else if (answer == "flood-on-loop") {
            flood_on_loop(request);
        } else if (answer == "flood-on-worker") {
            pool_.submit([this, request] {
                const std::string piece(64 * 1024, 'f');
                while (request->write(piece)) {
                }
                log_.add("writer refused");
            });
        } else if (answer == "large-on-loop") {
            write_large_and_finish(*request);
        } else if (answer == "large-on-worker") {
            pool_.submit([this, request] { write_large_and_finish(*request); });
        } else if (answer == "large-then-more-on-loop") {
            // "more" comes before the loop sent anything: the queue is past the bound then.
            if (write_large(*request) && !request->write("more")) {
                log_.add("writer refused");
            }
        } else if (answer == "hung-child") {
            pool_.submit([this, request] {
                const RequestScope scope(request->world());
                // The child tells its process id through MARKER, a variable of the request's environment.
                run_command_argv("sh",
                                 {"-c", "echo $$ > \"$MARKER.new\"; mv \"$MARKER.new\" \"$MARKER\"; exec sleep 30"},
                                 OutputLimits{});
                log_.add("child ended");
                request->finish();
            });
        }
        // "hold": the request stays open until it goes.
    }

private:
    // The environment as the programs read it, inside the request's scope, on the loop.
    void echo(ResidentRequest& request) {
        const RequestScope scope(request.world());
        std::string body;
        for (const std::string& entry : request.environment().entries()) {
            body += entry + "\n";
        }
        body += "KX_SERVER_ONLY=" + std::string(env_value("KX_SERVER_ONLY").value_or("(unset)")) + "\n";
        write_cgi_answer("", "text/plain", body);
        request.finish();
    }

    // Writes "head\n", so the large write comes into a queue that is not empty, then
    // large_ in one write; false when a write was refused.
    bool write_large(ResidentRequest& request) {
        if (!request.write("head\n") || !request.write(large_)) {
            log_.add("writer refused");
            return false;
        }
        return true;
    }

    void write_large_and_finish(ResidentRequest& request) {
        if (write_large(request)) {
            request.finish();
        }
    }

    void flood_on_loop(const std::shared_ptr<ResidentRequest>& request) {
        if (!request->write(std::string(64 * 1024, 'l'))) {
            log_.add("writer refused");
            return;
        }
        loop_.add_timer(EventLoop::Clock::now() + 1ms, [this, request] { flood_on_loop(request); });
    }

    EventLoop& loop_;
    WorkPool& pool_;
    Log& log_;
    // Made once, so a large write begins as soon as its request starts.
    const std::string large_ = ordered_bytes(k_large_bytes);
};

// One server on its own thread, stopped through its options' stop when the test ends.
class ResidentServerTest : public ::testing::Test {
protected:
    ResidentServerTest() {
        options_.program = "test-server";
        options_.address = "unix:" + dir_ / "fcgi.sock";
        options_.stop = &stop_;
        options_.max_queued_output = 256 * 1024;
    }
    ~ResidentServerTest() override { stop_server(); }

    // Starts the server; its address once it listens, or nothing when serve_resident ended first.
    std::optional<std::string> start_server() {
        auto listening = std::make_shared<std::promise<std::string>>();
        std::future<std::string> address = listening->get_future();
        options_.on_listening = [listening](const std::string& served) { listening->set_value(served); };
        thread_ = std::thread([this, listening] {
            status_ = serve_resident(options_, loop_, pool_, app_);
            if (!listening_seen_) {
                listening->set_value("");
            }
        });
        std::string served = address.get();
        listening_seen_ = !served.empty();
        if (served.empty()) {
            thread_.join();
            return std::nullopt;
        }
        address_ = served;
        return served;
    }

    // Asks the server to stop and waits for it; how long it took.
    std::chrono::steady_clock::duration stop_server() {
        const auto asked = std::chrono::steady_clock::now();
        stop_.request();
        if (thread_.joinable()) {
            thread_.join();
        }
        return std::chrono::steady_clock::now() - asked;
    }

    FastcgiConnection connect() {
        std::optional<FastcgiConnection> connection = FastcgiConnection::connect(address_);
        if (!connection) {
            throw std::runtime_error("no connection to " + address_);
        }
        return std::move(*connection);
    }

    test_support::ScopedTempDir dir_;
    ResidentOptions options_;
    RequestStop stop_;
    Log log_;
    EventLoop loop_;
    WorkPool pool_{4};
    TestApplication app_{loop_, pool_, log_};
    std::thread thread_;
    std::atomic<bool> listening_seen_{false};
    int status_ = -1;
    std::string address_;
};

// The process id a child wrote to `path` (moved there whole), once it is there; 0 when it is
// not within the wait.
long wait_for_pid_file(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + k_wait;
    while (!test_support::file_exists(path) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return test_support::file_exists(path) ? std::stol(test_support::read_file(path)) : 0;
}

std::string echo_answer(const CgiEnv& env, const std::string& server_only = "(unset)") {
    std::string body;
    for (const auto& [name, value] : env) {
        body += name + "=" + value + "\n";
    }
    return "Content-Type: text/plain\r\n\r\n" + body + "KX_SERVER_ONLY=" + server_only + "\n";
}

TEST_F(ResidentServerTest, GivesTheParamsInOrderAsTheEnvironmentAndNeverTheServersOwn) {
    test_support::ScopedEnv env;
    env.set("KX_SERVER_ONLY", "secret of the server");
    ASSERT_TRUE(start_server());
    const CgiEnv params = {{"QUERY_STRING", "id=s1"}, {"B", "2"}, {"A", ""}, {"B", "second B"}};
    FastcgiConnection connection = connect();
    ASSERT_TRUE(connection.send_request(1, params));
    ASSERT_TRUE(connection.wait_end(1, k_wait));
    EXPECT_EQ(connection.answer(1).out, echo_answer(params));
    EXPECT_TRUE(connection.answer(1).out_ended);
    EXPECT_EQ(connection.answer(1).protocol_status, ProtocolStatus::request_complete);
    // Without FCGI_KEEP_CONN the connection is closed after the answer.
    EXPECT_TRUE(connection.wait_closed(k_wait));
}

// Records cut anywhere (in a header, in the content, in the padding) by the reads that take them
// are put together again, for a request and for the next one on the same connection.
TEST_F(ResidentServerTest, TakesRecordsThatComeAByteAtATime) {
    ASSERT_TRUE(start_server());
    FastcgiConnection connection = connect();
    for (std::uint16_t id = 1; id <= 2; ++id) {
        SCOPED_TRACE(id);
        const CgiEnv params = {{"N", std::to_string(id)}, {"LONGER", std::string(300, 'v')}};
        std::string bytes = fastcgi::encode_begin_request(id, {fastcgi::k_responder_role, true});
        for (const auto& [name, value] : params) {
            bytes += fastcgi::encode_stream(fastcgi::RecordType::params, id, fastcgi::encode_name_value(name, value));
        }
        bytes += fastcgi::encode_stream_end(fastcgi::RecordType::params, id) +
                 fastcgi::encode_stream_end(fastcgi::RecordType::stdin_stream, id);
        for (const char byte : bytes) {
            ASSERT_TRUE(connection.send_raw(std::string_view(&byte, 1)));
        }
        ASSERT_TRUE(connection.wait_end(id, k_wait));
        EXPECT_EQ(connection.answer(id).out, echo_answer(params));
    }
}

TEST_F(ResidentServerTest, KeepsAKeptConnectionForTheNextRequest) {
    ASSERT_TRUE(start_server());
    FastcgiConnection connection = connect();
    for (const std::uint16_t id : {1, 2, 7}) {
        SCOPED_TRACE(id);
        const CgiEnv params = {{"N", std::to_string(id)}};
        ASSERT_TRUE(connection.send_request(id, params, true));
        ASSERT_TRUE(connection.wait_end(id, k_wait));
        EXPECT_EQ(connection.answer(id).out, echo_answer(params));
        EXPECT_EQ(connection.answer(id).protocol_status, ProtocolStatus::request_complete);
        EXPECT_FALSE(connection.closed());
    }
}

TEST_F(ResidentServerTest, AnswersPastTheOpenRequestsWith503AsTheProgramsWriteIt) {
    options_.max_open_requests = 1;
    ASSERT_TRUE(start_server());
    FastcgiConnection held = connect();
    ASSERT_TRUE(held.send_request(1, {{"ANSWER", "hold"}}));
    ASSERT_TRUE(log_.wait_for("start hold"));
    FastcgiConnection refused = connect();
    ASSERT_TRUE(refused.send_request(1, {{"ANSWER", "echo"}}));
    ASSERT_TRUE(refused.wait_end(1, k_wait));
    EXPECT_EQ(refused.answer(1).out,
              "Status: 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n\r\n"
              "{\"error\":\"too many open requests\"}\n");
    EXPECT_EQ(log_.count("start echo"), 0u);
    // Once the held request goes, its place is free again.
    held.close();
    ASSERT_TRUE(log_.wait_for("gone hold"));
    FastcgiConnection next = connect();
    ASSERT_TRUE(next.send_request(1, {{"ANSWER", "echo"}}));
    ASSERT_TRUE(next.wait_end(1, k_wait));
    EXPECT_EQ(next.answer(1).out, echo_answer({{"ANSWER", "echo"}}));
}

TEST_F(ResidentServerTest, AnswersGetValuesWithItsLimitsAndNoMultiplexing) {
    options_.max_open_requests = 7;
    ASSERT_TRUE(start_server());
    FastcgiConnection connection = connect();
    ASSERT_TRUE(connection.send_get_values({"FCGI_MPXS_CONNS", "FCGI_UNKNOWN", "FCGI_MAX_REQS", "FCGI_MAX_CONNS"}));
    const std::optional<fastcgi::Record> record = connection.read_record(k_wait);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type, static_cast<std::uint8_t>(fastcgi::RecordType::get_values_result));
    EXPECT_EQ(
        fastcgi::decode_name_values(record->content),
        (std::vector<fastcgi::NameValue>{{"FCGI_MPXS_CONNS", "0"}, {"FCGI_MAX_REQS", "7"}, {"FCGI_MAX_CONNS", "7"}}));
}

// Records a connection may send while its one request is open or instead of one.
TEST_F(ResidentServerTest, AnswersWhatItDoesNotServeAndKeepsServingTheRequest) {
    ASSERT_TRUE(start_server());
    FastcgiConnection connection = connect();
    ASSERT_TRUE(connection.send_begin(3, true, 2));  // the Authorizer role
    ASSERT_TRUE(connection.wait_end(3, k_wait));
    EXPECT_EQ(connection.answer(3).protocol_status, ProtocolStatus::unknown_role);

    ASSERT_TRUE(connection.send_request(1, {{"ANSWER", "hold"}}, true));
    ASSERT_TRUE(log_.wait_for("start hold"));
    ASSERT_TRUE(connection.send_begin(2, true));
    ASSERT_TRUE(connection.wait_end(2, k_wait));
    EXPECT_EQ(connection.answer(2).protocol_status, ProtocolStatus::cant_mpx_conn);

    ASSERT_TRUE(connection.send_raw(fastcgi::encode_record(static_cast<fastcgi::RecordType>(42), 1, "x")));
    const std::optional<fastcgi::Record> unknown = connection.read_record(k_wait);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->type, static_cast<std::uint8_t>(fastcgi::RecordType::unknown_type));
    EXPECT_EQ(unknown->content, std::string("\x2a\0\0\0\0\0\0\0", 8));
    EXPECT_FALSE(connection.answer(1).app_status);
    EXPECT_EQ(log_.count("gone hold"), 0u);
}

TEST_F(ResidentServerTest, EndsAnAbortedRequestAndAnswersItsEnd) {
    ASSERT_TRUE(start_server());
    FastcgiConnection connection = connect();
    ASSERT_TRUE(connection.send_request(1, {{"ANSWER", "hold"}}, true));
    ASSERT_TRUE(log_.wait_for("start hold"));
    ASSERT_TRUE(connection.send_abort(1));
    ASSERT_TRUE(connection.wait_end(1, k_wait));
    EXPECT_EQ(connection.answer(1).protocol_status, ProtocolStatus::request_complete);
    ASSERT_TRUE(log_.wait_for("gone hold"));
    EXPECT_EQ(log_.count("stop requested"), 1u);
    // The kept connection serves its next request.
    ASSERT_TRUE(connection.send_request(2, {}, true));
    ASSERT_TRUE(connection.wait_end(2, k_wait));
    EXPECT_EQ(connection.answer(2).out, echo_answer({}));
}

TEST_F(ResidentServerTest, EndsTheRequestOfAConnectionThatCloses) {
    ASSERT_TRUE(start_server());
    FastcgiConnection connection = connect();
    ASSERT_TRUE(connection.send_request(1, {{"ANSWER", "hold"}}));
    ASSERT_TRUE(log_.wait_for("start hold"));
    connection.close();
    ASSERT_TRUE(log_.wait_for("gone hold"));
    EXPECT_EQ(log_.count("stop requested"), 1u);
}

// A client that never reads, while another client is served. On the loop a write never waits:
// past the output bound the request is refused and its connection closed. A worker's write waits
// for room, holding only its own thread, until the client goes: one write of many times the
// bound waits as a flood of small ones does.
TEST_F(ResidentServerTest, HoldsOnlyTheRequestWhoseClientStopsReading) {
    ASSERT_TRUE(start_server());
    for (const std::string answer : {"flood-on-loop", "flood-on-worker", "large-on-worker"}) {
        SCOPED_TRACE(answer);
        const std::size_t refusals = log_.count("writer refused");
        FastcgiConnection stuck = connect();
        ASSERT_TRUE(stuck.send_request(1, {{"ANSWER", answer}}));
        ASSERT_TRUE(log_.wait_for("start " + answer));
        const bool on_loop = answer == "flood-on-loop";
        if (on_loop) {
            ASSERT_TRUE(log_.wait_for("gone " + answer));
            EXPECT_TRUE(log_.wait_for("writer refused", refusals + 1));
        }
        FastcgiConnection other = connect();
        ASSERT_TRUE(other.send_request(1, {}));
        ASSERT_TRUE(other.wait_end(1, k_wait));
        EXPECT_EQ(other.answer(1).out, echo_answer({}));
        if (!on_loop) {
            EXPECT_EQ(log_.count("gone " + answer), 0u);
            stuck.close();
            ASSERT_TRUE(log_.wait_for("gone " + answer));
            EXPECT_TRUE(log_.wait_for("writer refused", refusals + 1));
        } else {
            EXPECT_TRUE(stuck.wait_closed(k_wait));
        }
    }
}

// The bound counts what is queued before a write: one write many times its size goes through
// while the client reads, on the loop and from a worker; a write into a queue already past the
// bound ends the request, as a client that stops reading does.
TEST_F(ResidentServerTest, LetsOneLargeWriteDrainAndRefusesTheNextPastTheBound) {
    struct Case {
        const char* answer;
        bool whole;
    };
    const std::vector<Case> cases = {
        {"large-on-loop", true},
        {"large-on-worker", true},
        {"large-then-more-on-loop", false},
    };
    const std::string expected = "head\n" + ordered_bytes(k_large_bytes);
    ASSERT_TRUE(start_server());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        FastcgiConnection connection = connect();
        ASSERT_TRUE(connection.send_request(1, {{"ANSWER", c.answer}}));
        if (c.whole) {
            ASSERT_TRUE(connection.wait_end(1, k_wait));
            EXPECT_TRUE(connection.answer(1).out == expected) << connection.answer(1).out.size() << " bytes";
            EXPECT_EQ(connection.answer(1).protocol_status, ProtocolStatus::request_complete);
            EXPECT_EQ(log_.count("gone " + std::string(c.answer)), 0u);
            EXPECT_EQ(log_.count("writer refused"), 0u);
        } else {
            ASSERT_TRUE(log_.wait_for("gone " + std::string(c.answer)));
            EXPECT_EQ(log_.count("writer refused"), 1u);
            EXPECT_TRUE(connection.wait_closed(k_wait));
            EXPECT_FALSE(connection.answer(1).protocol_status.has_value());
        }
    }
}

TEST_F(ResidentServerTest, ClosesOnlyTheConnectionThatSendsWhatIsNoFastcgi) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string wrong_version = fastcgi::encode_begin_request(1, {fastcgi::k_responder_role, false});
    wrong_version[0] = 2;
    const std::string big_value(fastcgi::k_max_param_part_bytes + 1, 'v');
    const std::vector<Case> cases = {
        {"version 2", wrong_version},
        {"begin of 7 bytes", fastcgi::encode_record(fastcgi::RecordType::begin_request, 1, std::string(7, '\0'))},
        {"params with the management id", fastcgi::encode_record(fastcgi::RecordType::params, 0, "")},
        {"params past their limit",
         fastcgi::encode_begin_request(1, {fastcgi::k_responder_role, false}) +
             fastcgi::encode_stream(fastcgi::RecordType::params, 1, std::string(fastcgi::k_max_params_bytes + 1, 'p'))},
        {"a value past its limit",
         fastcgi::encode_begin_request(1, {fastcgi::k_responder_role, false}) +
             fastcgi::encode_stream(fastcgi::RecordType::params, 1, fastcgi::encode_name_value("N", big_value)) +
             fastcgi::encode_stream_end(fastcgi::RecordType::params, 1)},
    };
    ASSERT_TRUE(start_server());
    FastcgiConnection bystander = connect();
    ASSERT_TRUE(bystander.send_begin(1, false));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FastcgiConnection connection = connect();
        ASSERT_TRUE(connection.send_raw(c.bytes));
        EXPECT_TRUE(connection.wait_closed(k_wait));
        EXPECT_FALSE(connection.answer(1).app_status);
    }
    ASSERT_TRUE(bystander.send_params(1, {{"N", "1"}}));
    ASSERT_TRUE(bystander.send_stdin(1));
    ASSERT_TRUE(bystander.wait_end(1, k_wait));
    EXPECT_EQ(bystander.answer(1).out, echo_answer({{"N", "1"}}));
}

TEST_F(ResidentServerTest, ClosesAPeerThatDoesNotCompleteARequestInTime) {
    options_.request_time_limit = 200ms;
    options_.idle_time_limit = 400ms;
    ASSERT_TRUE(start_server());
    struct Case {
        const char* name;
        std::string bytes;
        std::chrono::milliseconds limit;
    };
    const std::vector<Case> cases = {
        {"silent", "", options_.request_time_limit},
        {"half a request",
         fastcgi::encode_begin_request(1, {fastcgi::k_responder_role, true}) +
             fastcgi::encode_record(fastcgi::RecordType::params, 1, fastcgi::encode_name_value("A", "1")),
         options_.request_time_limit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FastcgiConnection connection = connect();
        const auto connected = std::chrono::steady_clock::now();
        ASSERT_TRUE(c.bytes.empty() || connection.send_raw(c.bytes));
        EXPECT_TRUE(connection.wait_closed(k_wait));
        EXPECT_GE(std::chrono::steady_clock::now() - connected, c.limit);
    }
    // A kept connection may wait longer between requests than a request may take to come.
    FastcgiConnection kept = connect();
    ASSERT_TRUE(kept.send_request(1, {}, true));
    ASSERT_TRUE(kept.wait_end(1, k_wait));
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_TRUE(kept.wait_closed(k_wait));
    EXPECT_GE(std::chrono::steady_clock::now() - ended, options_.idle_time_limit);
}

TEST_F(ResidentServerTest, ServesLoopbackPeersOverTcpWithoutAList) {
    test_support::ScopedEnv env;
    env.unset("FCGI_WEB_SERVER_ADDRS");
    options_.address = "127.0.0.1:0";
    ASSERT_TRUE(start_server());
    FastcgiConnection connection = connect();
    ASSERT_TRUE(connection.send_request(1, {}));
    ASSERT_TRUE(connection.wait_end(1, k_wait));
    EXPECT_EQ(connection.answer(1).out, echo_answer({}));
}

TEST_F(ResidentServerTest, ClosesATcpPeerThatIsNoListedWebServer) {
    test_support::ScopedEnv env;
    env.set("FCGI_WEB_SERVER_ADDRS", "10.9.9.9, fd00::1");
    options_.address = "127.0.0.1:0";
    ASSERT_TRUE(start_server());
    FastcgiConnection connection = connect();
    connection.send_request(1, {});
    EXPECT_TRUE(connection.wait_closed(k_wait));
    EXPECT_FALSE(connection.answer(1).app_status);
    EXPECT_EQ(log_.count("start echo"), 0u);
}

TEST_F(ResidentServerTest, DoesNotStartOnAnAddressOrListItCannotServe) {
    struct Case {
        const char* name;
        std::string address;
        const char* list;
    };
    const std::vector<Case> cases = {
        {"address of another machine", "192.168.1.2:9000", nullptr},
        {"every address", "0.0.0.0:9000", nullptr},
        {"list of no IP address", "unix:" + dir_ / "a.sock", "web.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScopedEnv env;
        if (c.list != nullptr) {
            env.set("FCGI_WEB_SERVER_ADDRS", c.list);
        }
        ResidentOptions options = options_;
        options.address = c.address;
        EXPECT_EQ(serve_resident(options, loop_, pool_, app_), 1);
        EXPECT_FALSE(test_support::file_exists(dir_ / "a.sock"));
    }
}

TEST_F(ResidentServerTest, StopsWithinASecondWithRequestsOpenAndAChildHung) {
    ASSERT_TRUE(start_server());
    FastcgiConnection idle = connect();
    FastcgiConnection held = connect();
    ASSERT_TRUE(held.send_request(1, {{"ANSWER", "hold"}}, true));
    FastcgiConnection hung = connect();
    const std::string marker = dir_ / "child.pid";
    ASSERT_TRUE(hung.send_request(1, {{"ANSWER", "hung-child"}, {"PATH", "/usr/bin:/bin"}, {"MARKER", marker}}));
    ASSERT_TRUE(log_.wait_for("start hold"));
    const long child = wait_for_pid_file(marker);
    ASSERT_GT(child, 0);
    EXPECT_LT(stop_server(), 1s);
    EXPECT_EQ(status_, 0);
    EXPECT_TRUE(log_.wait_for("child ended"));
    // Ended and reaped: no such process any more.
    EXPECT_NE(::kill(child, 0), 0);
    EXPECT_EQ(log_.count("gone hold"), 1u);
    for (FastcgiConnection* connection : {&held, &hung}) {
        EXPECT_TRUE(connection->wait_end(1, k_wait));
        EXPECT_EQ(connection->answer(1).protocol_status, ProtocolStatus::request_complete);
        EXPECT_TRUE(connection->wait_closed(k_wait));
    }
    EXPECT_TRUE(idle.wait_closed(k_wait));
    EXPECT_FALSE(test_support::file_exists(dir_ / "fcgi.sock"));
    EXPECT_FALSE(FastcgiConnection::connect(address_));
}

}  // namespace
