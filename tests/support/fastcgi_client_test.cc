// The FastCGI client of the tests against a small application built on the record layer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <functional>
#include <thread>

#include "fastcgi_client.h"
#include "fastcgi_records.h"
#include "posix_owners.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::CgiEnv;
using test_support::FastcgiConnection;
using test_support::ScopedTempDir;
using test_support::UniqueFd;

// How long the application waits for its one connection.
constexpr int k_accept_wait_ms = 10000;

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// A FastCGI application for one connection on a socket in its own folder: on its own thread it
// collects one request with the record layer (answering FCGI_GET_VALUES on the way), then answers
// it as the test's `reply` says and closes the connection.
class TinyApplication {
public:
    using Reply = std::function<void(int fd, std::uint16_t request_id)>;

    explicit TinyApplication(Reply reply) : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = dir_ / "sock";
        std::memcpy(address.sun_path, path.data(), path.size());
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 4) != 0) {
            throw std::runtime_error("cannot listen on " + path);
        }
        thread_ = std::jthread([this, reply = std::move(reply)] { serve(reply); });
    }

    std::string address() const { return "unix:" + dir_ / "sock"; }
    // The parameters the request carried, once the application is done with its connection.
    std::vector<fastcgi::NameValue> params() {
        thread_.join();
        return params_;
    }

private:
    void serve(const Reply& reply) {
        pollfd ready{listener_.get(), POLLIN, 0};
        if (::poll(&ready, 1, k_accept_wait_ms) != 1) {
            return;
        }
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        fastcgi::RecordReader reader;
        fastcgi::RequestAssembly assembly;
        char buffer[4096];
        for (ssize_t n = 0; (n = ::read(connection.get(), buffer, sizeof buffer)) > 0;) {
            std::string_view input(buffer, static_cast<std::size_t>(n));
            for (fastcgi::ReadResult read = reader.read(input); read.status == fastcgi::ReadStatus::record;
                 read = reader.read(input)) {
                const fastcgi::RequestStep step = assembly.take(read.record);
                if (step == fastcgi::RequestStep::get_values) {
                    send_all(connection.get(), *fastcgi::answer_get_values(read.record.content, {5, 7, false}));
                } else if (step == fastcgi::RequestStep::ready) {
                    params_ = assembly.params();
                    reply(connection.get(), *assembly.request_id());
                    return;
                }
            }
        }
    }

    ScopedTempDir dir_;
    UniqueFd listener_;
    std::vector<fastcgi::NameValue> params_;
    std::jthread thread_;
};

std::string stdout_records(std::uint16_t id, std::string_view bytes) {
    return fastcgi::encode_stream(fastcgi::RecordType::stdout_stream, id, bytes);
}

std::string end_records(std::uint16_t id, std::uint32_t app_status) {
    return fastcgi::encode_stream_end(fastcgi::RecordType::stdout_stream, id) +
           fastcgi::encode_end_request(id, app_status, fastcgi::ProtocolStatus::request_complete);
}

TEST(FastcgiClient, ParamsReachTheApplicationWhateverRecordsTheyAreSplitInto) {
    // A value of 200 bytes takes the 4-byte length form; pieces of 1 and 3 bytes cut lengths apart.
    const CgiEnv env = {{"QUERY_STRING", "session=s1&x=%20"},
                        {"EMPTY", ""},
                        {"LONG", std::string(200, 'v')},
                        {"PATH", "/usr/bin:/bin"}};
    std::vector<fastcgi::NameValue> expected;
    for (const auto& [name, value] : env) {
        expected.push_back({name, value});
    }
    for (const std::size_t record_bytes :
         {std::size_t{1}, std::size_t{3}, std::size_t{7}, fastcgi::k_max_content_bytes}) {
        SCOPED_TRACE(record_bytes);
        TinyApplication app(
            [](int fd, std::uint16_t id) { send_all(fd, stdout_records(id, "ok") + end_records(id, 0)); });
        std::optional<FastcgiConnection> connection = FastcgiConnection::connect_within(app.address(), 5s);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->send_begin(9, false));
        ASSERT_TRUE(connection->send_params(9, env, record_bytes));
        ASSERT_TRUE(connection->send_stdin(9, "ignored body"));
        ASSERT_TRUE(connection->wait_end(9, 5s));
        EXPECT_EQ(connection->answer(9).out, "ok");
        EXPECT_EQ(app.params(), expected);
    }
}

TEST(FastcgiClient, CollectsALargeStdoutInOrderAndTheEndOfTheRequest) {
    std::string body;
    std::size_t lines = 0;
    for (; body.size() < 1024 * 1024; ++lines) {
        body += "line " + std::to_string(lines) + "\n";
    }
    TinyApplication app([&body](int fd, std::uint16_t id) {
        send_all(fd, stdout_records(id, "first\n"));
        send_all(fd, fastcgi::encode_stream(fastcgi::RecordType::stderr_stream, id, "said"));
        send_all(fd, stdout_records(id, body) + end_records(id, 3));
    });
    std::optional<FastcgiConnection> connection = FastcgiConnection::connect_within(app.address(), 5s);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send_request(2, {{"A", "b"}}));
    // Read incrementally: the first line, then a count of lines spread over many records.
    ASSERT_TRUE(connection->wait_for_count(2, "first\n", 1, 5s));
    ASSERT_TRUE(connection->wait_for_count(2, "line ", lines, 5s));
    ASSERT_TRUE(connection->wait_end(2, 5s));
    const test_support::FastcgiAnswer& answer = connection->answer(2);
    EXPECT_EQ(answer.out, "first\n" + body);
    EXPECT_EQ(answer.err, "said");
    EXPECT_TRUE(answer.out_ended);
    EXPECT_EQ(answer.app_status, 3u);
    EXPECT_EQ(answer.protocol_status, fastcgi::ProtocolStatus::request_complete);
    EXPECT_TRUE(connection->wait_closed(5s));
    EXPECT_FALSE(connection->wait_for_count(2, "never", 1, 1s));
}

TEST(FastcgiClient, SeesTheApplicationCloseBeforeTheEndOfTheRequest) {
    TinyApplication app([](int fd, std::uint16_t id) { send_all(fd, stdout_records(id, "part")); });
    std::optional<test_support::FastcgiAnswer> answer = test_support::fastcgi_request(app.address(), {}, 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->out, "part");
    EXPECT_FALSE(answer->app_status);
    EXPECT_FALSE(answer->out_ended);
    EXPECT_TRUE(answer->closed);
}

TEST(FastcgiClient, ManagementAnswersAreKeptApart) {
    TinyApplication app([](int fd, std::uint16_t id) { send_all(fd, end_records(id, 0)); });
    std::optional<FastcgiConnection> connection = FastcgiConnection::connect_within(app.address(), 5s);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send_get_values({"FCGI_MAX_CONNS", "FCGI_MPXS_CONNS"}));
    const std::optional<fastcgi::Record> result = connection->read_record(5s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->type, static_cast<std::uint8_t>(fastcgi::RecordType::get_values_result));
    const std::vector<fastcgi::NameValue> expected = {{"FCGI_MAX_CONNS", "5"}, {"FCGI_MPXS_CONNS", "0"}};
    EXPECT_EQ(fastcgi::decode_name_values(result->content), expected);
    ASSERT_EQ(connection->others().size(), 1u);
    EXPECT_EQ(connection->others()[0], *result);
    connection->send_request(1, {});
    EXPECT_TRUE(connection->wait_end(1, 5s));
    EXPECT_EQ(connection->answer(1).out, "");
}

TEST(FastcgiClient, NobodyListeningYieldsNoConnection) {
    ScopedTempDir dir;
    EXPECT_FALSE(FastcgiConnection::connect("unix:" + dir / "none"));
    EXPECT_FALSE(FastcgiConnection::connect_within("unix:" + dir / "none", 50ms));
    EXPECT_FALSE(FastcgiConnection::connect("not-an-address"));
}

}  // namespace
