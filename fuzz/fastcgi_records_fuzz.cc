// The FastCGI record layer on an arbitrary connection stream: the records and the final state
// do not depend on how the stream was cut into pieces, every record keeps within the format's
// bounds and reads back the same once encoded again, decoded parameters encode back to the same
// pairs, and a request assembled from the records looks its parameters up by first occurrence.
// The first byte of an input picks the piece size; the rest is the stream.
#include "fastcgi_records.h"
#include "fuzz_support.h"

namespace {

using namespace fastcgi;

struct StreamRead {
    std::vector<Record> records;
    ReadStatus last = ReadStatus::need_more;
    bool at_record_boundary = true;
};

StreamRead read_in_pieces(std::string_view stream, std::size_t piece_size) {
    RecordReader reader;
    StreamRead read;
    while (!stream.empty() && read.last != ReadStatus::malformed) {
        std::string_view piece = stream.substr(0, piece_size);
        stream.remove_prefix(piece.size());
        for (ReadResult result = reader.read(piece);; result = reader.read(piece)) {
            read.last = result.status;
            if (result.status != ReadStatus::record) {
                fuzz::check(result.status == ReadStatus::malformed || piece.empty(), "need_more takes every byte");
                break;
            }
            read.records.push_back(std::move(result.record));
        }
    }
    read.at_record_boundary = reader.at_record_boundary();
    return read;
}

void check_record(const Record& record) {
    fuzz::check(record.version == k_version, "only version 1 records are read");
    fuzz::check(record.content.size() <= k_max_content_bytes, "content keeps within its 16-bit length");
    const std::string encoded = encode_record(static_cast<RecordType>(record.type), record.request_id, record.content);
    const StreamRead again = read_in_pieces(encoded, encoded.size());
    fuzz::check(again.records.size() == 1 && again.records[0] == record, "an encoded record reads back the same");
    fuzz::check(encoded.size() % 8 == 0, "records are padded to a multiple of 8 bytes");
}

void check_pairs(std::string_view content) {
    const std::optional<std::vector<NameValue>> pairs = decode_name_values(content);
    if (!pairs) {
        return;
    }
    fuzz::check(pairs->size() <= k_max_param_count, "no more pairs than the limit");
    std::string encoded;
    for (const NameValue& pair : *pairs) {
        fuzz::check(pair.name.size() <= k_max_param_part_bytes && pair.value.size() <= k_max_param_part_bytes,
                    "no name or value past the limit");
        encoded += encode_name_value(pair.name, pair.value);
    }
    fuzz::check(decode_name_values(encoded) == pairs, "encoded pairs decode to the same pairs");
}

void check_first_occurrence_wins(const RequestAssembly& assembly) {
    for (std::size_t i = 0; i < assembly.params().size(); ++i) {
        const NameValue& pair = assembly.params()[i];
        std::size_t first = 0;
        while (assembly.params()[first].name != pair.name) {
            ++first;
        }
        fuzz::check(assembly.param(pair.name) == assembly.params()[first].value, "the first of a name wins");
    }
}

void check_get_values_answer(std::string_view query) {
    const std::optional<std::string> answer = answer_get_values(query, ServerValues{});
    if (!answer) {
        return;
    }
    const StreamRead read = read_in_pieces(*answer, answer->size());
    fuzz::check(read.records.size() == 1 && read.records[0].request_id == k_management_request_id &&
                    read.records[0].type == static_cast<std::uint8_t>(RecordType::get_values_result),
                "a query is answered by one management record");
    const std::optional<std::vector<NameValue>> values = decode_name_values(read.records[0].content);
    fuzz::check(values && values->size() <= 3, "the answer holds each known name at most once");
}

// Drives one assembly as a connection would: a finished or aborted request makes room for the
// next, a malformed record ends the connection.
void assemble(const std::vector<Record>& records) {
    RequestAssembly assembly;
    for (const Record& record : records) {
        switch (assembly.take(record)) {
        case RequestStep::ready:
            check_first_occurrence_wins(assembly);
            assembly.reset();
            break;
        case RequestStep::aborted:
            assembly.reset();
            break;
        case RequestStep::get_values:
            check_get_values_answer(record.content);
            break;
        case RequestStep::malformed:
            return;
        default:
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::size_t piece_size = input.take_byte() % 32 + 1;
    const std::string stream = input.take_rest();

    const StreamRead whole = read_in_pieces(stream, stream.size() + 1);
    const StreamRead pieces = read_in_pieces(stream, piece_size);
    fuzz::check(pieces.records == whole.records, "the same records however the stream is cut");
    fuzz::check(pieces.last == whole.last && pieces.at_record_boundary == whole.at_record_boundary,
                "the same final state however the stream is cut");
    for (const Record& record : whole.records) {
        check_record(record);
        check_pairs(record.content);
    }
    assemble(whole.records);
    return 0;
}
