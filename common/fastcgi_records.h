// The FastCGI 1.0 record layer of the resident mode, as pure byte handling: an incremental reader
// of one connection's records, the name-value pairs of FCGI_PARAMS and FCGI_GET_VALUES, the
// assembly of one Responder request, and the records an application sends back. Nothing here
// asks the operating system; the loop that owns the socket feeds bytes in and writes bytes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fastcgi {

// Record types of FastCGI 1.0; a record may carry any other value, which is_known_type tells apart.
enum class RecordType : std::uint8_t {
    begin_request = 1,
    abort_request = 2,
    end_request = 3,
    params = 4,
    stdin_stream = 5,
    stdout_stream = 6,
    stderr_stream = 7,
    data = 8,
    get_values = 9,
    get_values_result = 10,
    unknown_type = 11,
};

// Status of a finished request in FCGI_END_REQUEST.
enum class ProtocolStatus : std::uint8_t {
    request_complete = 0,
    cant_mpx_conn = 1,
    overloaded = 2,
    unknown_role = 3,
};

inline constexpr std::uint8_t k_version = 1;
inline constexpr std::size_t k_header_bytes = 8;
// The format's own bound on a record's content: a 16-bit length.
inline constexpr std::size_t k_max_content_bytes = 65535;
// Management records (FCGI_GET_VALUES, FCGI_UNKNOWN_TYPE) carry this request id.
inline constexpr std::uint16_t k_management_request_id = 0;
inline constexpr std::uint16_t k_responder_role = 1;
// FCGI_BEGIN_REQUEST flag: the web server keeps the connection open after the request.
inline constexpr std::uint8_t k_keep_conn_flag = 1;

// One request's parameter block (its FCGI_PARAMS stream, length bytes included): refused past this.
inline constexpr std::size_t k_max_params_bytes = 64 * 1024;
// One parameter's name or value: refused past this.
inline constexpr std::size_t k_max_param_part_bytes = 32 * 1024;
// Pairs in one parameter block or FCGI_GET_VALUES query: refused past this many.
inline constexpr std::size_t k_max_param_count = 1024;

// One record as read: its padding already skipped.
struct Record {
    std::uint8_t version = k_version;
    std::uint8_t type = 0;
    std::uint16_t request_id = 0;
    std::string content;

    friend bool operator==(const Record&, const Record&) = default;
};

// True when `type` is one of the eleven types FastCGI 1.0 defines.
bool is_known_type(std::uint8_t type);

enum class ReadStatus { need_more, record, malformed };

struct ReadResult {
    ReadStatus status = ReadStatus::need_more;
    // The complete record when status is ReadStatus::record, else empty.
    Record record;
};

// Reads the records of one connection from its bytes in whatever pieces they arrive. Holds at
// most one record's header and content, k_header_bytes + k_max_content_bytes; padding (at most
// 255 bytes) is counted, never kept.
class RecordReader {
public:
    // Takes bytes from the front of `input` until one record and its padding are complete (status
    // record) or `input` is used up (need_more). A header whose version is not 1 yields malformed,
    // and so does every later call: the connection cannot be read any further.
    ReadResult read(std::string_view& input);
    // True when no part of a record is held, so the stream may end here without cutting one.
    bool at_record_boundary() const { return !malformed_ && header_.empty() && !in_record_; }

private:
    std::string header_;
    Record record_;
    std::size_t content_left_ = 0;
    std::size_t padding_left_ = 0;
    bool in_record_ = false;
    bool malformed_ = false;
};

struct NameValue {
    std::string name;
    std::string value;

    friend bool operator==(const NameValue&, const NameValue&) = default;
};

// The name-value pairs of `data` in order (1-byte lengths below 128, else 4 bytes with the top bit
// set). Nothing when a length runs past the data or passes k_max_param_part_bytes, or when there
// are more than k_max_param_count pairs.
std::optional<std::vector<NameValue>> decode_name_values(std::string_view data);

// `name` and `value` as one name-value pair, each length in its shortest form.
std::string encode_name_value(std::string_view name, std::string_view value);

struct BeginRequest {
    std::uint16_t role = 0;
    bool keep_conn = false;

    friend bool operator==(const BeginRequest&, const BeginRequest&) = default;
};

// The body of an FCGI_BEGIN_REQUEST record; nothing unless it is exactly 8 bytes long.
std::optional<BeginRequest> decode_begin_request(std::string_view content);

// One record of `type` holding `content` (at most k_max_content_bytes), padded to a multiple of 8
// bytes as the format recommends.
std::string encode_record(RecordType type, std::uint16_t request_id, std::string_view content);

// The bytes encode_record takes for `content_bytes` of content: header and padding included.
std::size_t record_size(std::size_t content_bytes);

// Appends the record encode_record yields to `out` in place, so a queue of records needs no
// string of each record of its own.
void append_record(std::string& out, RecordType type, std::uint16_t request_id, std::string_view content);

// `bytes` as records of a stream (FCGI_STDOUT, or FCGI_PARAMS and FCGI_STDIN for a client) of at
// most k_max_content_bytes each; nothing for no bytes, since an empty record would end the stream.
std::string encode_stream(RecordType type, std::uint16_t request_id, std::string_view bytes);

// The empty record that ends a stream of `type`.
std::string encode_stream_end(RecordType type, std::uint16_t request_id);

// An FCGI_BEGIN_REQUEST record, as the web server sends it.
std::string encode_begin_request(std::uint16_t request_id, BeginRequest begin);

// An FCGI_END_REQUEST record: the application's exit status and how the request ended.
std::string encode_end_request(std::uint16_t request_id, std::uint32_t app_status, ProtocolStatus status);

// The FCGI_UNKNOWN_TYPE record answering a management record of `type`.
std::string encode_unknown_type(std::uint8_t type);

// What an FCGI_GET_VALUES query may learn about this application.
struct ServerValues {
    std::uint32_t max_conns = 1;
    std::uint32_t max_reqs = 1;
    bool mpxs_conns = false;
};

// The FCGI_GET_VALUES_RESULT record answering the query in `content`: the values of the names it
// asks for among FCGI_MAX_CONNS, FCGI_MAX_REQS and FCGI_MPXS_CONNS, other names left out as the
// format says. Nothing when the query's pairs are malformed.
std::optional<std::string> answer_get_values(std::string_view content, const ServerValues& values);

// What one record means to the request a connection is assembling.
enum class RequestStep {
    more,           // taken; the request needs more records
    ready,          // taken; parameters and standard input are complete: run the request
    aborted,        // FCGI_ABORT_REQUEST for the open request
    get_values,     // an FCGI_GET_VALUES query: answer it with answer_get_values
    unknown_type,   // a type FastCGI 1.0 does not define: answer with encode_unknown_type
    other_request,  // a record of another request id, not taken; an FCGI_BEGIN_REQUEST here is a
                    // second request on the connection (answer FCGI_CANT_MPX_CONN), others are ignored
    unknown_role,   // an FCGI_BEGIN_REQUEST for a role other than Responder, not taken: answer
                    // FCGI_UNKNOWN_ROLE (decode_begin_request of the record says whether to keep the connection)
    malformed,      // a record that cannot come here or a parameter block past its limits: end the connection
};

// One Responder request of a connection, collected from its records: FCGI_BEGIN_REQUEST, then
// FCGI_PARAMS until an empty one, then FCGI_STDIN until an empty one (its bytes are dropped: the
// programs read no request body). Serves one request at a time; reset() makes room for the next.
class RequestAssembly {
public:
    // What `record` means to the request, taking it when it belongs to the request (see RequestStep).
    RequestStep take(const Record& record);
    // Forgets the request, so the next FCGI_BEGIN_REQUEST opens a new one.
    void reset() { *this = RequestAssembly(); }
    // Lets go of the parameters of a request that is ready, keeping its id and keep_conn, once
    // they have been taken elsewhere.
    void forget_params() { params_ = std::vector<NameValue>(); }

    // The open request's id, or nothing before its FCGI_BEGIN_REQUEST.
    std::optional<std::uint16_t> request_id() const { return request_id_; }
    // True when the web server asked to keep the connection after this request.
    bool keep_conn() const { return keep_conn_; }
    // The request's parameters in the order sent; complete once take() has yielded ready.
    const std::vector<NameValue>& params() const { return params_; }
    // The value of the first parameter called `name`, or nothing when there is none.
    std::optional<std::string_view> param(std::string_view name) const;

private:
    enum class Phase { idle, params, stdin_stream, ready };

    RequestStep begin(const Record& record);
    RequestStep take_params(std::string_view content);
    RequestStep take_stdin(std::string_view content);

    Phase phase_ = Phase::idle;
    std::optional<std::uint16_t> request_id_;
    bool keep_conn_ = false;
    std::string params_block_;
    std::vector<NameValue> params_;
};

}  // namespace fastcgi
