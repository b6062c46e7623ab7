// The web server's side of FastCGI, for tests of the resident mode: a connection to a FastCGI
// application, the records of Responder requests (and malformed bytes) sent on it, and each
// request's answer collected as it arrives. POSIX only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fastcgi_records.h"
#include "posix_owners.h"
#include "test_support.h"

namespace test_support {

// One request's answer as far as it has arrived.
struct FastcgiAnswer {
    // FCGI_STDOUT bytes in order, and FCGI_STDERR bytes.
    std::string out;
    std::string err;
    // True once the empty FCGI_STDOUT record that ends the stream has come.
    bool out_ended = false;
    // From FCGI_END_REQUEST, once it has come.
    std::optional<std::uint32_t> app_status;
    std::optional<fastcgi::ProtocolStatus> protocol_status;
    // True once the application closed the connection the answer came on.
    bool closed = false;
};

// One connection to a FastCGI application. Records the application sends are filed by request
// id as they are read; the rest (management records, such as FCGI_GET_VALUES_RESULT) are kept in
// order for others().
class FastcgiConnection {
public:
    // Connects to `address`, "unix:PATH" or "HOST:PORT" (a numeric IPv4 address); nothing when
    // nobody accepts there (yet).
    static std::optional<FastcgiConnection> connect(const std::string& address);
    // Tries connect() again until it succeeds or `timeout` passes, so a test can wait for a server
    // that is still making its socket; nothing when no connection came in time, or once
    // `keep_trying` (when given) yields false, as it does for a server that has exited.
    static std::optional<FastcgiConnection> connect_within(const std::string& address,
                                                           std::chrono::milliseconds timeout,
                                                           const std::function<bool()>& keep_trying = {});

    // Writes `bytes` as they are, whatever they hold; false when the connection refused them.
    bool send_raw(std::string_view bytes);
    // FCGI_BEGIN_REQUEST for `role` (the Responder unless given).
    bool send_begin(std::uint16_t request_id, bool keep_conn, std::uint16_t role = fastcgi::k_responder_role);
    // `env` as FCGI_PARAMS records of at most `record_bytes` bytes of pairs each (a pair may be split
    // across records), then the empty FCGI_PARAMS.
    bool send_params(std::uint16_t request_id,
                     const CgiEnv& env,
                     std::size_t record_bytes = fastcgi::k_max_content_bytes);
    // `bytes` as FCGI_STDIN records, then the empty FCGI_STDIN.
    bool send_stdin(std::uint16_t request_id, std::string_view bytes = {});
    // A whole Responder request: send_begin, send_params and send_stdin.
    bool send_request(std::uint16_t request_id,
                      const CgiEnv& env,
                      bool keep_conn = false,
                      std::string_view stdin_bytes = {});
    bool send_abort(std::uint16_t request_id);
    // FCGI_GET_VALUES asking for `names` (each with an empty value).
    bool send_get_values(const std::vector<std::string>& names);

    // The next record the application sends, waiting at most `timeout`; nothing on timeout, once
    // the connection has ended (closed()) or once its bytes are not records (malformed()). The
    // record is also filed (see answer() and others()).
    std::optional<fastcgi::Record> read_record(std::chrono::milliseconds timeout);
    // The answer of `request_id` as read so far (empty before any of its records).
    const FastcgiAnswer& answer(std::uint16_t request_id);
    // Reads until the FCGI_STDOUT of `request_id` so far holds `count` occurrences of `needle`;
    // false when the timeout passes or the answer or connection ends first.
    bool wait_for_count(std::uint16_t request_id,
                        std::string_view needle,
                        std::size_t count,
                        std::chrono::milliseconds timeout);
    // Reads until FCGI_END_REQUEST of `request_id` has come; false when the timeout passes or the
    // connection ends first.
    bool wait_end(std::uint16_t request_id, std::chrono::milliseconds timeout);
    // Reads until the application has closed the connection; false when the timeout passes first.
    bool wait_closed(std::chrono::milliseconds timeout);
    // The records read that belong to no request (request id 0), in order.
    const std::vector<fastcgi::Record>& others() const { return others_; }
    // True once the application closed the connection (or it broke).
    bool closed() const { return closed_; }
    // True once the bytes read were not FastCGI records.
    bool malformed() const { return malformed_; }
    // Closes our end now, as a web server does when its client goes.
    void close() { fd_.reset(); }

private:
    explicit FastcgiConnection(UniqueFd fd) : fd_(std::move(fd)) {}
    void file(const fastcgi::Record& record);

    UniqueFd fd_;
    fastcgi::RecordReader reader_;
    std::string pending_;
    std::map<std::uint16_t, FastcgiAnswer> answers_;
    std::vector<fastcgi::Record> others_;
    bool closed_ = false;
    bool malformed_ = false;
};

// Sends one Responder request (keep_conn off) on a new connection to `address` and collects its
// answer until FCGI_END_REQUEST, the server's close or `timeout`; nothing when no connection came
// within `timeout`.
std::optional<FastcgiAnswer> fastcgi_request(const std::string& address,
                                             const CgiEnv& env,
                                             std::chrono::milliseconds timeout);

}  // namespace test_support
