/*
 * Plays the web server's side of FastCGI for the tests, over a Unix socket or IPv4 TCP. Requests
 * are encoded into records and written by send_raw. Answers come back through read_record, which
 * buffers bytes in pending_, decodes one record per call and files it under its request id, so
 * several requests can share a connection. The waits loop over read_record until the filed answer,
 * a close, malformed input or the deadline settles them. A request has to be sent before its end
 * is waited for, and fastcgi_request runs that whole sequence for a single request.
 */
#include "fastcgi_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view k_unix_prefix = "unix:";
// Pause between two tries of a server that does not accept yet.
constexpr auto k_connect_retry = std::chrono::milliseconds(5);
// How long an answer's end may come before the server closes a connection it need not keep.
constexpr auto k_close_grace = std::chrono::seconds(1);

// Clamped at zero because poll takes a negative timeout as "wait without limit", so a deadline
// already passed would otherwise hang the test.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// A connected stream socket of `family` to `address` (`length` bytes); nothing when refused.
std::optional<UniqueFd> connect_socket(int family, const sockaddr* address, socklen_t length) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::nullopt;
    }
    int rc = -1;
    do {
        rc = ::connect(fd.get(), address, length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return std::nullopt;
    }
    return fd;
}

std::optional<UniqueFd> connect_unix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, since the zeroed byte after the copy is what
    // terminates it. With Linux's 108 bytes, the longest path accepted is 107.
    if (path.size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return connect_socket(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

std::optional<UniqueFd> connect_inet(const std::string& host_port) {
    const std::size_t colon = host_port.rfind(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    const std::string host = host_port.substr(0, colon);
    // Text that is no number becomes 0 here, which the range check below refuses along with 0
    // itself.
    const int port = std::atoi(host_port.c_str() + colon + 1);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 || port <= 0 || port > 65535) {
        return std::nullopt;
    }
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return connect_socket(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Big-endian, as FastCGI sends numbers: the bytes 0, 0, 1, 2 give 258. The caller must pass at
// least four bytes. The cast keeps a byte of 0x80 or more from being sign-extended over the higher
// bits where char is signed.
std::uint32_t read_u32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
    }
    return value;
}

}  // namespace

std::optional<FastcgiConnection> FastcgiConnection::connect(const std::string& address) {
    std::optional<UniqueFd> fd =
        address.starts_with(k_unix_prefix) ? connect_unix(address.substr(k_unix_prefix.size())) : connect_inet(address);
    if (!fd) {
        return std::nullopt;
    }
    return FastcgiConnection(std::move(*fd));
}

// Tries at least once, even with a zero timeout, because the deadline is checked after the
// attempt. An empty keep_trying means that time alone ends the retries.
std::optional<FastcgiConnection> FastcgiConnection::connect_within(const std::string& address,
                                                                   std::chrono::milliseconds timeout,
                                                                   const std::function<bool()>& keep_trying) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::optional<FastcgiConnection> connection = connect(address);
        if (connection || Clock::now() >= deadline || (keep_trying && !keep_trying())) {
            return connection;
        }
        std::this_thread::sleep_for(k_connect_retry);
    }
}

bool FastcgiConnection::send_raw(std::string_view bytes) {
    while (!bytes.empty() && fd_) {
        // MSG_NOSIGNAL: a server that has gone fails the send instead of ending the test run.
        const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno != EINTR) {
            return false;
        }
        // A send may take part of the bytes, so the rest goes round again; an interrupted send
        // removes nothing and is repeated.
        bytes.remove_prefix(sent > 0 ? static_cast<std::size_t>(sent) : 0);
    }
    return bytes.empty();
}

bool FastcgiConnection::send_begin(std::uint16_t request_id, bool keep_conn, std::uint16_t role) {
    return send_raw(fastcgi::encode_begin_request(request_id, {role, keep_conn}));
}

bool FastcgiConnection::send_params(std::uint16_t request_id, const CgiEnv& env, std::size_t record_bytes) {
    std::string block;
    for (const auto& [name, value] : env) {
        block += fastcgi::encode_name_value(name, value);
    }
    // At least 1, or the loop below would never advance. A small step cuts names and values across
    // records: a 10-byte block with a step of 4 goes out as 4, 4 and 2 bytes, then the empty
    // record that ends the stream.
    const std::size_t step = std::clamp<std::size_t>(record_bytes, 1, fastcgi::k_max_content_bytes);
    std::string records;
    for (std::size_t at = 0; at < block.size(); at += step) {
        records +=
            fastcgi::encode_record(fastcgi::RecordType::params, request_id, std::string_view(block).substr(at, step));
    }
    records += fastcgi::encode_stream_end(fastcgi::RecordType::params, request_id);
    return send_raw(records);
}

bool FastcgiConnection::send_stdin(std::uint16_t request_id, std::string_view bytes) {
    return send_raw(fastcgi::encode_stream(fastcgi::RecordType::stdin_stream, request_id, bytes) +
                    fastcgi::encode_stream_end(fastcgi::RecordType::stdin_stream, request_id));
}

bool FastcgiConnection::send_request(std::uint16_t request_id,
                                     const CgiEnv& env,
                                     bool keep_conn,
                                     std::string_view stdin_bytes) {
    return send_begin(request_id, keep_conn) && send_params(request_id, env) && send_stdin(request_id, stdin_bytes);
}

bool FastcgiConnection::send_abort(std::uint16_t request_id) {
    return send_raw(fastcgi::encode_record(fastcgi::RecordType::abort_request, request_id, {}));
}

bool FastcgiConnection::send_get_values(const std::vector<std::string>& names) {
    // Names go out with empty values, for the server to fill in. Its reply is no stream or end
    // record, so file() puts it in others_.
    std::string query;
    for (const std::string& name : names) {
        query += fastcgi::encode_name_value(name, "");
    }
    return send_raw(fastcgi::encode_record(fastcgi::RecordType::get_values, fastcgi::k_management_request_id, query));
}

// The entry for the id is created by its first record, whatever the type. Records that add nothing
// to an answer, including an end_request of the wrong size, are kept in others_.
void FastcgiConnection::file(const fastcgi::Record& record) {
    FastcgiAnswer& answer = answers_[record.request_id];
    switch (static_cast<fastcgi::RecordType>(record.type)) {
    case fastcgi::RecordType::stdout_stream:
        answer.out += record.content;
        // An empty record ends the stream, and once set the flag stays set.
        answer.out_ended = answer.out_ended || record.content.empty();
        return;
    case fastcgi::RecordType::stderr_stream:
        answer.err += record.content;
        return;
    case fastcgi::RecordType::end_request:
        // The body is four bytes of application status, one of protocol status and three reserved.
        // Another size leaves app_status unset, so wait_end keeps waiting.
        if (record.content.size() == 8) {
            answer.app_status = read_u32(record.content);
            answer.protocol_status = static_cast<fastcgi::ProtocolStatus>(record.content[4]);
            return;
        }
        break;
    default:
        break;
    }
    others_.push_back(record);
}

std::optional<fastcgi::Record> FastcgiConnection::read_record(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Buffered bytes are decoded before the socket is looked at, since one read can bring
        // several records, and those received before a close must still be handed out. The reader
        // shortens the view by what it used: if 4 of 20 bytes remain in it, the first 16 are
        // erased.
        std::string_view input = pending_;
        fastcgi::ReadResult result = reader_.read(input);
        pending_.erase(0, pending_.size() - input.size());
        if (result.status == fastcgi::ReadStatus::record) {
            // Filed before the move below, which may empty the record.
            file(result.record);
            return std::move(result.record);
        }
        malformed_ = result.status == fastcgi::ReadStatus::malformed;
        if (malformed_ || closed_ || !fd_) {
            return std::nullopt;
        }
        pollfd ready{fd_.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left_until(deadline).count()));
        if (polled == 0) {
            return std::nullopt;
        }
        if (polled < 0) {
            continue;
        }
        char buffer[65536];
        const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n > 0) {
            pending_.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            closed_ = true;
            for (auto& [id, answer] : answers_) {
                answer.closed = true;
            }
        }
    }
}

// An id not seen yet gets an empty answer, so callers need no check for a missing one.
const FastcgiAnswer& FastcgiConnection::answer(std::uint16_t request_id) {
    return answers_[request_id];
}

bool FastcgiConnection::wait_for_count(std::uint16_t request_id,
                                       std::string_view needle,
                                       std::size_t count,
                                       std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const FastcgiAnswer& so_far = answer(request_id);
        // Counted over the whole output so far and before the end conditions, so a needle that
        // arrives with the last record still counts. With a zero timeout nothing is read, and what
        // is already filed decides.
        if (count_occurrences(so_far.out, needle) >= count) {
            return true;
        }
        if (so_far.app_status || so_far.out_ended || closed_ || malformed_ || Clock::now() >= deadline) {
            return false;
        }
        read_record(left_until(deadline));
    }
}

// The end is the end_request record, which sets app_status; the end of the output stream alone is
// not enough.
bool FastcgiConnection::wait_end(std::uint16_t request_id, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!answer(request_id).app_status) {
        if (closed_ || malformed_ || Clock::now() >= deadline) {
            return false;
        }
        read_record(left_until(deadline));
    }
    return true;
}

// Records that arrive meanwhile are still filed, so output sent before the close is not lost.
bool FastcgiConnection::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!closed_ && !malformed_ && Clock::now() < deadline) {
        read_record(left_until(deadline));
    }
    return closed_;
}

std::optional<FastcgiAnswer> fastcgi_request(const std::string& address,
                                             const CgiEnv& env,
                                             std::chrono::milliseconds timeout) {
    // One deadline spans connecting, answer and close. Nothing is returned only when no connection
    // was made; after a timeout the partial answer comes back, with app_status unset if the end
    // never came.
    const auto deadline = Clock::now() + timeout;
    std::optional<FastcgiConnection> connection = FastcgiConnection::connect_within(address, timeout);
    if (!connection) {
        return std::nullopt;
    }
    constexpr std::uint16_t k_request_id = 1;
    connection->send_request(k_request_id, env);
    connection->wait_end(k_request_id, left_until(deadline));
    // Waits for the shorter of the time left and the grace: 300 ms if 300 ms remain, 1 s if 10 s
    // remain.
    connection->wait_closed(std::min(left_until(deadline), std::chrono::milliseconds(k_close_grace)));
    return connection->answer(k_request_id);
}

}  // namespace test_support
