#include "fastcgi_records.h"

#include <algorithm>
#include <array>

namespace fastcgi {

namespace {

constexpr std::size_t k_record_alignment = 8;
// Upper bound for is_known_type, which holds while unknown_type is the highest enumerator.
constexpr std::uint8_t k_last_known_type = static_cast<std::uint8_t>(RecordType::unknown_type);
// A name or value length of 128 or more takes 4 bytes, the top bit of the first one set.
constexpr std::uint8_t k_long_length_bit = 0x80;

// The unsigned cast matters where char is signed: 0xc8 must read as 200, not -56, before it is
// shifted or compared. The index is unchecked, so callers test the size first.
std::uint8_t byte_at(std::string_view bytes, std::size_t index) {
    return static_cast<std::uint8_t>(bytes[index]);
}

// The next name or value length at the front of `data`, taken from it; nothing when `data` ends first.
std::optional<std::size_t> take_length(std::string_view& data) {
    if (data.empty()) {
        return std::nullopt;
    }
    if ((byte_at(data, 0) & k_long_length_bit) == 0) {
        const std::size_t length = byte_at(data, 0);
        data.remove_prefix(1);
        return length;
    }
    // A truncated four-byte length leaves `data` as it was.
    if (data.size() < 4) {
        return std::nullopt;
    }
    // The top bit only marks the form and is masked off: 80 00 00 c8 gives 200, and the largest
    // result is 0x7fffffff.
    const std::size_t length = (std::size_t{byte_at(data, 0) & 0x7fu} << 24) | (std::size_t{byte_at(data, 1)} << 16) |
                               (std::size_t{byte_at(data, 2)} << 8) | byte_at(data, 3);
    data.remove_prefix(4);
    return length;
}

// The long form has 31 bits for the length, so 300 becomes 80 00 01 2c.
void append_length(std::string& out, std::size_t length) {
    if (length < k_long_length_bit) {
        out += static_cast<char>(length);
        return;
    }
    out += static_cast<char>(((length >> 24) & 0x7f) | k_long_length_bit);
    out += static_cast<char>((length >> 16) & 0xff);
    out += static_cast<char>((length >> 8) & 0xff);
    out += static_cast<char>(length & 0xff);
}

void append_u16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
}

// Takes up to `wanted` bytes from the front of `input` (appending them to `kept` when given);
// yields how many are still wanted.
std::size_t take_bytes(std::string_view& input, std::size_t wanted, std::string* kept) {
    const std::size_t count = std::min(wanted, input.size());
    if (kept != nullptr) {
        // Copy before remove_prefix, which moves the view past these bytes.
        kept->append(input.substr(0, count));
    }
    input.remove_prefix(count);
    return wanted - count;
}

}  // namespace

bool is_known_type(std::uint8_t type) {
    return type >= static_cast<std::uint8_t>(RecordType::begin_request) && type <= k_last_known_type;
}

ReadResult RecordReader::read(std::string_view& input) {
    if (malformed_) {
        return {ReadStatus::malformed, {}};
    }
    if (!in_record_) {
        // header_ survives between calls, so with 3 bytes held only 5 more are asked for.
        take_bytes(input, k_header_bytes - header_.size(), &header_);
        if (header_.size() < k_header_bytes) {
            return {};
        }
        if (byte_at(header_, 0) != k_version) {
            // The flag makes the failure permanent; the input after this header stays with the
            // caller.
            malformed_ = true;
            return {ReadStatus::malformed, {}};
        }
        record_.type = byte_at(header_, 1);
        record_.request_id = static_cast<std::uint16_t>((byte_at(header_, 2) << 8) | byte_at(header_, 3));
        content_left_ = (std::size_t{byte_at(header_, 4)} << 8) | byte_at(header_, 5);
        padding_left_ = byte_at(header_, 6);
        // The length came from two bytes, so a peer can make this reserve 65535 bytes at most.
        record_.content.reserve(content_left_);
        // Emptied now so that the next record starts a fresh header; at_record_boundary() also
        // relies on it.
        header_.clear();
        in_record_ = true;
    }
    content_left_ = take_bytes(input, content_left_, &record_.content);
    if (content_left_ == 0) {
        padding_left_ = take_bytes(input, padding_left_, nullptr);
    }
    // With no content and no padding both counts are already zero, so an empty record completes in
    // the call that finishes its header.
    if (content_left_ > 0 || padding_left_ > 0) {
        return {};
    }
    in_record_ = false;
    ReadResult result{ReadStatus::record, std::move(record_)};
    // A moved-from string has an unspecified value, and the next record appends to content, so
    // start from a new Record.
    record_ = Record{};
    return result;
}

std::optional<std::vector<NameValue>> decode_name_values(std::string_view data) {
    std::vector<NameValue> pairs;
    while (!data.empty()) {
        const std::optional<std::size_t> name_length = take_length(data);
        const std::optional<std::size_t> value_length = name_length ? take_length(data) : std::nullopt;
        // The order matters: a set value_length implies a set name_length, and both part limits
        // come before the sum, which therefore stays within 64 KiB. The count is tested when a
        // further pair starts, so exactly k_max_param_count pairs pass.
        if (!value_length || *name_length > k_max_param_part_bytes || *value_length > k_max_param_part_bytes ||
            *name_length + *value_length > data.size() || pairs.size() == k_max_param_count) {
            return std::nullopt;
        }
        pairs.push_back(
            {std::string(data.substr(0, *name_length)), std::string(data.substr(*name_length, *value_length))});
        data.remove_prefix(*name_length + *value_length);
    }
    return pairs;
}

// Both lengths come before both strings: "x" and "1" give 01 01 'x' '1'.
std::string encode_name_value(std::string_view name, std::string_view value) {
    std::string pair;
    append_length(pair, name.size());
    append_length(pair, value.size());
    pair += name;
    pair += value;
    return pair;
}

std::optional<BeginRequest> decode_begin_request(std::string_view content) {
    if (content.size() != 8) {
        return std::nullopt;
    }
    const auto role = static_cast<std::uint16_t>((byte_at(content, 0) << 8) | byte_at(content, 1));
    // Just the lowest flag bit counts: 0xfe means close, 0xff means keep. The five reserved bytes
    // are ignored.
    return BeginRequest{role, (byte_at(content, 2) & k_keep_conn_flag) != 0};
}

std::size_t record_size(std::size_t content_bytes) {
    const std::size_t padding = (k_record_alignment - content_bytes % k_record_alignment) % k_record_alignment;
    return k_header_bytes + content_bytes + padding;
}

void append_record(std::string& out, RecordType type, std::uint16_t request_id, std::string_view content) {
    const std::size_t padding = record_size(content.size()) - k_header_bytes - content.size();
    out += static_cast<char>(k_version);
    out += static_cast<char>(type);
    append_u16(out, request_id);
    append_u16(out, static_cast<std::uint16_t>(content.size()));
    out += static_cast<char>(padding);
    out += '\0';
    out += content;
    out.append(padding, '\0');
}

std::string encode_record(RecordType type, std::uint16_t request_id, std::string_view content) {
    std::string record;
    record.reserve(record_size(content.size()));
    append_record(record, type, request_id, content);
    return record;
}

std::string encode_stream(RecordType type, std::uint16_t request_id, std::string_view bytes) {
    std::string records;
    while (!bytes.empty()) {
        // substr stops at the end of the view, so 65536 bytes become pieces of 65535 and 1.
        const std::string_view piece = bytes.substr(0, k_max_content_bytes);
        records += encode_record(type, request_id, piece);
        bytes.remove_prefix(piece.size());
    }
    return records;
}

std::string encode_stream_end(RecordType type, std::uint16_t request_id) {
    return encode_record(type, request_id, {});
}

std::string encode_begin_request(std::uint16_t request_id, BeginRequest begin) {
    std::string body;
    append_u16(body, begin.role);
    body += static_cast<char>(begin.keep_conn ? k_keep_conn_flag : 0);
    body.append(5, '\0');
    return encode_record(RecordType::begin_request, request_id, body);
}

std::string encode_end_request(std::uint16_t request_id, std::uint32_t app_status, ProtocolStatus status) {
    std::string body;
    append_u16(body, static_cast<std::uint16_t>(app_status >> 16));
    append_u16(body, static_cast<std::uint16_t>(app_status & 0xffff));
    body += static_cast<char>(status);
    body.append(3, '\0');
    return encode_record(RecordType::end_request, request_id, body);
}

std::string encode_unknown_type(std::uint8_t type) {
    std::string body(8, '\0');
    body[0] = static_cast<char>(type);
    return encode_record(RecordType::unknown_type, k_management_request_id, body);
}

std::optional<std::string> answer_get_values(std::string_view content, const ServerValues& values) {
    const std::optional<std::vector<NameValue>> query = decode_name_values(content);
    if (!query) {
        return std::nullopt;
    }
    const std::array<NameValue, 3> known = {{
        {"FCGI_MAX_CONNS", std::to_string(values.max_conns)},
        {"FCGI_MAX_REQS", std::to_string(values.max_reqs)},
        {"FCGI_MPXS_CONNS", values.mpxs_conns ? "1" : "0"},
    }};
    // Each name answered once, in the order first asked, so the answer stays one small record.
    std::array<bool, known.size()> answered{};
    std::string body;
    for (const NameValue& asked : *query) {
        for (std::size_t i = 0; i < known.size(); ++i) {
            if (!answered[i] && asked.name == known[i].name) {
                answered[i] = true;
                body += encode_name_value(known[i].name, known[i].value);
            }
        }
    }
    // At most 69 bytes of body, as each known name appears once. A query with no known name still
    // gets a record, with empty content.
    return encode_record(RecordType::get_values_result, k_management_request_id, body);
}

RequestStep RequestAssembly::take(const Record& record) {
    if (!is_known_type(record.type)) {
        return RequestStep::unknown_type;
    }
    const auto type = static_cast<RecordType>(record.type);
    // Tested before begin_request, so a begin on id 0 can never open a request.
    if (record.request_id == k_management_request_id) {
        return type == RecordType::get_values ? RequestStep::get_values : RequestStep::malformed;
    }
    // Outside idle, a begin falls through to the id check: another id gives other_request, the
    // same id malformed.
    if (type == RecordType::begin_request && phase_ == Phase::idle) {
        return begin(record);
    }
    // An empty request_id_ differs from any id, so records before the first begin end here.
    if (record.request_id != request_id_) {
        return RequestStep::other_request;
    }
    switch (type) {
    // Nothing is cleared on abort; the request stays open until reset().
    case RecordType::abort_request:
        return RequestStep::aborted;
    case RecordType::params:
        return take_params(record.content);
    case RecordType::stdin_stream:
        return take_stdin(record.content);
    default:
        // A second begin of the open request, or a type the web server never sends on a request.
        return RequestStep::malformed;
    }
}

// The view points into params_, so it must not be used after reset().
std::optional<std::string_view> RequestAssembly::param(std::string_view name) const {
    for (const NameValue& pair : params_) {
        if (pair.name == name) {
            return pair.value;
        }
    }
    return std::nullopt;
}

RequestStep RequestAssembly::begin(const Record& record) {
    const std::optional<BeginRequest> body = decode_begin_request(record.content);
    if (!body) {
        return RequestStep::malformed;
    }
    if (body->role != k_responder_role) {
        return RequestStep::unknown_role;
    }
    // State changes only after both checks, so a refused begin leaves the assembly idle for
    // another one.
    phase_ = Phase::params;
    request_id_ = record.request_id;
    keep_conn_ = body->keep_conn;
    return RequestStep::more;
}

RequestStep RequestAssembly::take_params(std::string_view content) {
    if (phase_ != Phase::params) {
        return RequestStep::malformed;
    }
    if (!content.empty()) {
        if (content.size() > k_max_params_bytes - params_block_.size()) {
            return RequestStep::malformed;
        }
        params_block_ += content;
        return RequestStep::more;
    }
    std::optional<std::vector<NameValue>> pairs = decode_name_values(params_block_);
    if (!pairs) {
        return RequestStep::malformed;
    }
    params_ = std::move(*pairs);
    // Decoded, the block is of no more use; a stream holds its connection for hours.
    std::string().swap(params_block_);
    phase_ = Phase::stdin_stream;
    return RequestStep::more;
}

RequestStep RequestAssembly::take_stdin(std::string_view content) {
    if (phase_ != Phase::stdin_stream) {
        return RequestStep::malformed;
    }
    if (!content.empty()) {
        return RequestStep::more;
    }
    phase_ = Phase::ready;
    return RequestStep::ready;
}

}  // namespace fastcgi
