/*
 * These tests check the record layer against bytes written out by hand and against its own
 * encoders. read_pieces drives one RecordReader over a list of pieces, read_split and
 * read_bytewise choose where the stream is cut, and assemble passes the resulting records on to a
 * RequestAssembly. Most tests walk a table whose case names are printed on failure. Literals with
 * zero bytes carry the s or sv suffix, since a plain C string would end at the first zero.
 */
#include "fastcgi_records.h"

#include <gtest/gtest.h>

namespace fastcgi {
namespace {

using namespace std::literals;

// What a reader made of a stream fed to it in pieces.
struct StreamRead {
    // Complete records in the order the reader gave them out.
    std::vector<Record> records;
    // Status of the final read call; it keeps need_more when there were no pieces to read.
    ReadStatus last = ReadStatus::need_more;
    // Asked of the reader once, after the last piece.
    bool at_record_boundary = true;
};

// One reader serves all the pieces, so a record begun in one piece can finish in a later one.
StreamRead read_pieces(const std::vector<std::string_view>& pieces) {
    RecordReader reader;
    StreamRead read;
    for (std::string_view piece : pieces) {
        // A piece may hold several records, so it is read until the reader stops returning them.
        // After the last complete record one more call finds the input empty, which is why a
        // well-formed stream ends with need_more and not record.
        for (;;) {
            ReadResult result = reader.read(piece);
            read.last = result.status;
            if (result.status == ReadStatus::record) {
                read.records.push_back(std::move(result.record));
                continue;
            }
            // need_more means every byte given was taken; malformed leaves the rest untaken.
            EXPECT_TRUE(result.status == ReadStatus::malformed || piece.empty());
            break;
        }
        // Later pieces are not offered once the stream is malformed;
        // StaysMalformedAndTakesNothingMore covers a further call.
        if (read.last == ReadStatus::malformed) {
            break;
        }
    }
    read.at_record_boundary = reader.at_record_boundary();
    return read;
}

// A cut at 0 or at the stream's size makes one piece empty, so reading from an empty view is
// exercised too.
StreamRead read_split(std::string_view stream, std::size_t cut) {
    return read_pieces({stream.substr(0, cut), stream.substr(cut)});
}

// An empty stream gives no pieces at all, and the defaults of StreamRead are the result. The
// pieces are views into `stream`, while the records returned own their content.
StreamRead read_bytewise(std::string_view stream) {
    std::vector<std::string_view> pieces;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        pieces.push_back(stream.substr(i, 1));
    }
    return read_pieces(pieces);
}

// Fills in the version as well, because comparing two Records compares that field too.
Record record(std::uint8_t type, std::uint16_t request_id, std::string content) {
    return {k_version, type, request_id, std::move(content)};
}

// A stream that ends exactly on a record boundary, with the records it must yield.
struct StreamCase {
    const char* name;
    std::string stream;
    std::vector<Record> records;
};

// Streams written byte by byte from the record layout: version, type, request id (2 bytes),
// content length (2 bytes), padding length, reserved, then content and padding.
std::vector<StreamCase> well_formed_streams() {
    // 300 is 0x012c, so both bytes of the content length are non-zero and swapping them would
    // show.
    const std::string stdin_300(300, 's');
    // Some literals are split because a hex escape takes as many hex digits as follow: "\x00abc"
    // would be one escape, not a zero and three letters. Padding of 0xff bytes and a reserved byte
    // of 0x5a show that neither value is examined.
    return {
        {"empty stream", "", {}},
        {"begin request, keep connection",
         "\x01\x01\x00\x01\x00\x08\x00\x00"
         "\x00\x01\x01\x00\x00\x00\x00\x00"s,
         {record(1, 1, "\x00\x01\x01\x00\x00\x00\x00\x00"s)}},
        {"params with padding, then the empty params",
         "\x01\x04\x00\x01\x00\x05\x03\x00"
         "\x03\x00"
         "abc"
         "\x00\x00\x00"
         "\x01\x04\x00\x01\x00\x00\x00\x00"s,
         {record(4, 1,
                 "\x03\x00"
                 "abc"s),
          record(4, 1, "")}},
        {"empty content with padding",
         "\x01\x05\x00\x01\x00\x00\x05\x00"
         "\xff\xff\xff\xff\xff"s,
         {record(5, 1, "")}},
        {"full padding of 255 bytes",
         "\x01\x05\x00\x02\x00\x01\xff\x00"s + "x" + std::string(255, '\0'),
         {record(5, 2, "x")}},
        {"two-byte content length and request id",
         "\x01\x05\xbe\xef\x01\x2c\x04\x00"s + stdin_300 + "\0\0\0\0"s,
         {record(5, 0xbeef, stdin_300)}},
        {"unknown type and management id",
         "\x01\x2a\x00\x00\x00\x02\x00\x00"
         "hi"
         "\x01\x09\x00\x00\x00\x00\x00\x00"s,
         {record(0x2a, 0, "hi"), record(9, 0, "")}},
        {"reserved byte set", "\x01\x02\x00\x07\x00\x00\x00\x5a"s, {record(2, 7, "")}},
    };
}

// Cutting at each position covers a break inside the header, the content and the padding, as well
// as between records.
TEST(FastcgiRecordReader, SameRecordsWhereverTheStreamIsCut) {
    for (const StreamCase& c : well_formed_streams()) {
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            const StreamRead read = read_split(c.stream, cut);
            EXPECT_EQ(read.records, c.records) << c.name << ", cut at " << cut;
            EXPECT_EQ(read.last, ReadStatus::need_more) << c.name << ", cut at " << cut;
            EXPECT_TRUE(read.at_record_boundary) << c.name << ", cut at " << cut;
        }
        // The bytewise run makes the reader resume after each single byte, where a split resumes
        // once.
        const StreamRead bytewise = read_bytewise(c.stream);
        EXPECT_EQ(bytewise.records, c.records) << c.name << ", one byte at a time";
        EXPECT_TRUE(bytewise.at_record_boundary) << c.name << ", one byte at a time";
    }
}

// The first record is 16 bytes long: 8 of header, 3 of content and 5 of padding. The reader must
// skip that padding and still stop before the next header.
TEST(FastcgiRecordReader, TakesNoByteOfTheNextRecord) {
    const std::string first = encode_record(RecordType::params, 1, "abc");
    const std::string second = encode_record(RecordType::stdin_stream, 1, "de");
    const std::string stream = first + second;
    std::string_view input = stream;
    RecordReader reader;

    const ReadResult result = reader.read(input);

    EXPECT_EQ(result.status, ReadStatus::record);
    EXPECT_EQ(result.record, record(4, 1, "abc"));
    // What is left equals the whole second record, so neither too little nor too much was taken.
    EXPECT_EQ(input, second);
    EXPECT_TRUE(reader.at_record_boundary());
}

// Here records_before counts the complete records that come out before the stream turns bad or
// stops short.
struct BadStreamCase {
    const char* name;
    std::string stream;
    ReadStatus last;
    std::size_t records_before;
};

TEST(FastcgiRecordReader, MalformedAndUnfinishedStreams) {
    const std::string good = encode_record(RecordType::params, 1, "abc");
    // The version is checked once all 8 header bytes are in, so each bad header below is written
    // in full. The unfinished streams stop in the header, the content and the padding in turn;
    // they are not errors, the reader just waits for more.
    const std::vector<BadStreamCase> cases = {
        {"version 0", "\x00\x01\x00\x01\x00\x00\x00\x00"s, ReadStatus::malformed, 0},
        {"version 2", "\x02\x01\x00\x01\x00\x00\x00\x00"s, ReadStatus::malformed, 0},
        {"bad version after a good record", good + "\xff\x05\x00\x01\x00\x00\x00\x00"s, ReadStatus::malformed, 1},
        {"bad version with content following", "\x02\x05\x00\x01\x00\x03\x00\x00xyz"s, ReadStatus::malformed, 0},
        {"header cut at the end of the stream", good + "\x01\x05\x00"s, ReadStatus::need_more, 1},
        {"content cut at the end of the stream", "\x01\x05\x00\x01\x00\x04\x00\x00xy"s, ReadStatus::need_more, 0},
        {"padding cut at the end of the stream", "\x01\x05\x00\x01\x00\x01\x07\x00x\0\0"s, ReadStatus::need_more, 0},
    };
    for (const BadStreamCase& c : cases) {
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            const StreamRead read = read_split(c.stream, cut);
            EXPECT_EQ(read.last, c.last) << c.name << ", cut at " << cut;
            EXPECT_EQ(read.records.size(), c.records_before) << c.name << ", cut at " << cut;
            // False for two reasons: a malformed stream never reaches a boundary again, and an
            // unfinished one still holds part of a record.
            EXPECT_FALSE(read.at_record_boundary) << c.name << ", cut at " << cut;
        }
    }
}

TEST(FastcgiRecordReader, StaysMalformedAndTakesNothingMore) {
    RecordReader reader;
    std::string_view bad = "\x03\x01\x00\x01\x00\x00\x00\x00"sv;
    // An ASSERT, since the rest of the test means nothing unless the reader has already failed.
    ASSERT_EQ(reader.read(bad).status, ReadStatus::malformed);

    const std::string good = encode_record(RecordType::params, 1, "abc");
    std::string_view input = good;
    EXPECT_EQ(reader.read(input).status, ReadStatus::malformed);
    // The size is unchanged, so the good record was refused without a byte being taken.
    EXPECT_EQ(input.size(), good.size());
}

// No value in `pairs` means the data is refused, which differs from an empty vector: that is valid
// data with no pairs in it.
struct PairsCase {
    const char* name;
    std::string data;
    std::optional<std::vector<NameValue>> pairs;
};

// `count` pairs named "a" with empty values.
std::string many_pairs(std::size_t count) {
    std::string data;
    for (std::size_t i = 0; i < count; ++i) {
        // Name length 1, value length 0, then the name. The literal is split because "\x00a" would
        // be read as the single byte 0x0a.
        data +=
            "\x01\x00"
            "a"s;
    }
    return data;
}

TEST(FastcgiNameValues, DecodesBothLengthFormsAndRefusesBadData) {
    const std::string value_200(200, 'v');
    // The limit is 32768, or 0x8000, written below as 80 00 80 00; one more is 80 00 80 01.
    const std::string part_at_limit(k_max_param_part_bytes, 'p');
    // In the cases past a limit the data is complete: all 32769 value bytes are present, and so is
    // the 1025th pair. The limit alone must refuse them, not a shortage of data. The length ff ff
    // ff ff decodes to 0x7fffffff once the top bit is masked.
    const std::vector<PairsCase> cases = {
        {"no pairs", "", std::vector<NameValue>{}},
        {"one-byte lengths", "\x04\x06HOMEnobody\x00\x00"s, std::vector<NameValue>{{"HOME", "nobody"}, {"", ""}}},
        {"empty name and value", "\x00\x00"s, std::vector<NameValue>{{"", ""}}},
        {"four-byte value length", "\x0c\x80\x00\x00\xc8QUERY_STRING"s + value_200,
         std::vector<NameValue>{{"QUERY_STRING", value_200}}},
        {"four-byte length of a short name", "\x80\x00\x00\x01\x01xy"s, std::vector<NameValue>{{"x", "y"}}},
        {"a name twice, in order", "\x01\x01x1\x01\x01x2"s, std::vector<NameValue>{{"x", "1"}, {"x", "2"}}},
        {"value at the length limit", "\x01\x80\x00\x80\x00p"s + part_at_limit,
         std::vector<NameValue>{{"p", part_at_limit}}},
        {"pairs at the count limit", many_pairs(k_max_param_count),
         std::vector<NameValue>(k_max_param_count, NameValue{"a", ""})},
        {"name runs past the data",
         "\x05\x00"
         "abcd"s,
         std::nullopt},
        {"value runs past the data", "\x01\x03xab"s, std::nullopt},
        {"value length missing", "\x01"s, std::nullopt},
        {"four-byte length cut short", "\x01\x80\x00\x01"s, std::nullopt},
        {"value past the length limit", "\x01\x80\x00\x80\x01p"s + part_at_limit + "p", std::nullopt},
        {"name length of two gigabytes", "\xff\xff\xff\xff\x00"s, std::nullopt},
        {"one pair past the count limit", many_pairs(k_max_param_count + 1), std::nullopt},
    };
    for (const PairsCase& c : cases) {
        EXPECT_EQ(decode_name_values(c.data), c.pairs) << c.name;
    }
}

TEST(FastcgiNameValues, EncodeThenDecodeKeepsEveryPair) {
    // 127 and 128 lie on either side of the switch to four-byte lengths. The last value is 17500
    // bytes of 0xff, under the 32768 limit and outside the range of ASCII text.
    const std::vector<NameValue> pairs = {
        {"", ""},
        {std::string(127, 'n'), std::string(128, 'v')},
        {"SCRIPT_NAME", "/cgi-bin/session-slots"},
        {"HTTP_X", std::string(70000 / 4, '\xff')},
    };
    std::string data;
    for (const NameValue& pair : pairs) {
        data += encode_name_value(pair.name, pair.value);
    }
    // The pairs are decoded from one joined string, so a wrong length in one would also spoil
    // those after it.
    EXPECT_EQ(decode_name_values(data), pairs);
    // Lengths below 128 take one byte, longer ones four.
    EXPECT_EQ(encode_name_value(std::string(127, 'n'), "").size(), 2u + 127u);
    // The 5 is four bytes for the name's length and one for the empty value's.
    EXPECT_EQ(encode_name_value(std::string(128, 'n'), "").size(), 5u + 128u);
}

TEST(FastcgiBeginRequest, DecodesRoleAndKeepConnection) {
    EXPECT_EQ(decode_begin_request("\x00\x01\x01\x00\x00\x00\x00\x00"s), (BeginRequest{1, true}));
    // 0xfe sets each flag bit but the lowest, so the connection is not kept.
    EXPECT_EQ(decode_begin_request("\x00\x03\xfe\x00\x00\x00\x00\x00"s), (BeginRequest{3, false}));
    // The role is read high byte first, and non-zero reserved bytes do not matter.
    EXPECT_EQ(decode_begin_request("\x01\x02\xff\x01\x02\x03\x04\x05"s), (BeginRequest{0x0102, true}));
    // Seven bytes, then nine: the body must be exactly eight.
    EXPECT_EQ(decode_begin_request("\x00\x01\x01\x00\x00\x00\x00"s), std::nullopt);
    EXPECT_EQ(decode_begin_request("\x00\x01\x01\x00\x00\x00\x00\x00\x00"s), std::nullopt);

    // Through the encoder, the reader and the decoder, each role and flag must come back as given;
    // 0xffff fills both role bytes.
    for (const BeginRequest begin : {BeginRequest{1, true}, BeginRequest{2, false}, BeginRequest{0xffff, true}}) {
        const StreamRead read = read_bytewise(encode_begin_request(0x1234, begin));
        // An ASSERT, because the lines below index the first record.
        ASSERT_EQ(read.records.size(), 1u);
        EXPECT_EQ(read.records[0].type, static_cast<std::uint8_t>(RecordType::begin_request));
        EXPECT_EQ(read.records[0].request_id, 0x1234);
        EXPECT_EQ(decode_begin_request(read.records[0].content), begin);
    }
}

TEST(FastcgiEncoding, EndRequestBytesFollowTheLayout) {
    // The status bytes are written as numbers and not cast from the enum, so a changed enumerator
    // value would fail here.
    const std::vector<std::pair<ProtocolStatus, char>> statuses = {
        {ProtocolStatus::request_complete, 0},
        {ProtocolStatus::cant_mpx_conn, 1},
        {ProtocolStatus::overloaded, 2},
        {ProtocolStatus::unknown_role, 3},
    };
    for (const auto& [status, status_byte] : statuses) {
        // Header: version 1, type 3, id 0x0102, 8 content bytes, no padding; body: appStatus
        // (4 bytes, most significant first), protocolStatus, 3 reserved bytes.
        const std::string expected =
            "\x01\x03\x01\x02\x00\x08\x00\x00"
            "\x0a\x0b\x0c\x0d"s +
            status_byte + "\x00\x00\x00"s;
        EXPECT_EQ(encode_end_request(0x0102, 0x0a0b0c0d, status), expected) << static_cast<int>(status_byte);
    }
    // The whole record in literal form, including the zero status that the loop never sends.
    EXPECT_EQ(encode_end_request(1, 0, ProtocolStatus::request_complete),
              "\x01\x03\x00\x01\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"s);
}

TEST(FastcgiEncoding, UnknownTypeAndStreamEndBytes) {
    // The body is already 8 bytes, so no padding follows and the record is 16 bytes long.
    EXPECT_EQ(encode_unknown_type(0x2a), "\x01\x0b\x00\x00\x00\x08\x00\x00\x2a\x00\x00\x00\x00\x00\x00\x00"s);
    // An end of stream is a bare header: zero content needs zero padding.
    EXPECT_EQ(encode_stream_end(RecordType::stdout_stream, 0x0203), "\x01\x06\x02\x03\x00\x00\x00\x00"s);
    // Three content bytes take five of padding, the 05 in the seventh header byte.
    EXPECT_EQ(encode_record(RecordType::stdout_stream, 1, "abc"),
              "\x01\x06\x00\x01\x00\x03\x05\x00"
              "abc\x00\x00\x00\x00\x00"s);
}

TEST(FastcgiEncoding, StreamRecordsReadBackAsTheSameBytes) {
    // Sizes around the 8-byte alignment and around the 65535-byte record limit, plus none at all
    // and one that needs several records.
    for (const std::size_t size : {0u, 1u, 7u, 8u, 9u, 65535u, 65536u, 200000u}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            // As 31 is odd, the pattern repeats only after 256 bytes, so lost or reordered bytes
            // are likely to show.
            bytes[i] = static_cast<char>(i * 31 + 7);
        }
        const std::string encoded = encode_stream(RecordType::stdout_stream, 9, bytes);
        const StreamRead read = read_bytewise(encoded);

        // Division rounded up: 0 bytes give no record, 65535 give one, 65536 two and 200000 four.
        EXPECT_EQ(read.records.size(), (size + k_max_content_bytes - 1) / k_max_content_bytes) << size;
        std::string joined;
        for (const Record& r : read.records) {
            EXPECT_EQ(r.type, static_cast<std::uint8_t>(RecordType::stdout_stream));
            EXPECT_EQ(r.request_id, 9);
            EXPECT_FALSE(r.content.empty()) << "an empty record would end the stream";
            joined += r.content;
        }
        EXPECT_EQ(joined, bytes) << size;
        // Padding keeps each record a multiple of 8: a full one is 8 + 65535 + 1 = 65544 bytes.
        EXPECT_EQ(encoded.size() % 8, 0u) << size;
        EXPECT_TRUE(read.at_record_boundary);
    }
}

TEST(FastcgiEncoding, GetValuesAnswersTheNamesItKnows) {
    // The query holds an unknown name, repeats the first name and asks in an order other than that
    // of the table in answer_get_values.
    const std::string query = encode_name_value("FCGI_MAX_CONNS", "") + encode_name_value("FCGI_SOMETHING", "") +
                              encode_name_value("FCGI_MPXS_CONNS", "") + encode_name_value("FCGI_MAX_REQS", "") +
                              encode_name_value("FCGI_MAX_CONNS", "");
    const std::optional<std::string> answer = answer_get_values(query, ServerValues{250, 1000, false});
    ASSERT_TRUE(answer);

    const StreamRead read = read_bytewise(*answer);
    ASSERT_EQ(read.records.size(), 1u);
    EXPECT_EQ(read.records[0].type, static_cast<std::uint8_t>(RecordType::get_values_result));
    EXPECT_EQ(read.records[0].request_id, k_management_request_id);
    // Three pairs for five questions: the unknown name is left out, the repeat is answered once,
    // and the order is that of the query.
    const std::vector<NameValue> expected = {
        {"FCGI_MAX_CONNS", "250"}, {"FCGI_MPXS_CONNS", "0"}, {"FCGI_MAX_REQS", "1000"}};
    EXPECT_EQ(decode_name_values(read.records[0].content), expected);

    const std::optional<std::string> multiplexing = answer_get_values(query, ServerValues{1, 1, true});
    ASSERT_TRUE(multiplexing);
    // A pair's value follows its name directly in the bytes, so a "1" for multiplexing shows up as
    // this text.
    EXPECT_NE(multiplexing->find("FCGI_MPXS_CONNS1"), std::string::npos);

    // An empty query is valid and gets an empty result record, not a refusal.
    EXPECT_EQ(answer_get_values("", ServerValues{}), encode_record(RecordType::get_values_result, 0, ""));
    // The name length says 14 but 8 bytes follow, so the query is malformed and there is no
    // answer.
    EXPECT_EQ(answer_get_values("\x0e\x00"
                                "FCGI_MAX"s,
                                ServerValues{}),
              std::nullopt);
}

// Records of one connection, in the order a web server sends them.
std::string begin(std::uint16_t id, bool keep_conn = false, std::uint16_t role = k_responder_role) {
    return encode_begin_request(id, BeginRequest{role, keep_conn});
}
// An empty block gives no record, since encode_stream never writes one; params_end must be added
// to close the stream. A block over 65535 bytes becomes several records.
std::string params(std::uint16_t id, std::string_view block) {
    return encode_stream(RecordType::params, id, block);
}
std::string params_end(std::uint16_t id) {
    return encode_stream_end(RecordType::params, id);
}
std::string stdin_end(std::uint16_t id) {
    return encode_stream_end(RecordType::stdin_stream, id);
}
// The cast accepts numbers that have no enumerator: RecordType has a fixed underlying type, so any
// byte is a valid value. Tests use it for types such as 0, 12 and 0x2a.
std::string any_record(std::uint8_t type, std::uint16_t id, std::string_view content = "") {
    return encode_record(static_cast<RecordType>(type), id, content);
}

// A valid parameter block of `size` bytes: pairs named "A".
std::string params_block_of(std::size_t size) {
    std::string block;
    // A one-byte name with a long value costs 1 + 4 + 1 bytes besides the value, so the loop stops
    // once the rest fits in one value within the limit. For 65536 bytes it adds two pairs of 30006
    // and leaves 5524.
    while (size - block.size() > 4 + 2 + k_max_param_part_bytes) {
        block += encode_name_value("A", std::string(30000, 'a'));
    }
    const std::size_t left = size - block.size();
    // The overhead is 3 bytes when the value is under 128 and 6 otherwise, so the 5524 left take a
    // value of 5518.
    const std::size_t value = left - (left - 3 < 128 ? 3 : 6);
    block += encode_name_value("A", std::string(value, 'a'));
    // Some sizes cannot be reached: with 131 to 133 bytes left, the short form is too small and
    // the long form too large.
    EXPECT_EQ(block.size(), size) << "no pair of a name of one byte makes up this size";
    return block;
}

// Steps of an assembly fed every record of `stream`.
std::vector<RequestStep> assemble(RequestAssembly& assembly, std::string_view stream) {
    const StreamRead read = read_bytewise(stream);
    // The streams given here must be sound as records, so a wrong step comes from the assembly and
    // not from the reader.
    EXPECT_EQ(read.last, ReadStatus::need_more);
    std::vector<RequestStep> steps;
    // Feeding goes on after a refusal, so the expected steps also show what the assembly does with
    // the records that follow.
    for (const Record& r : read.records) {
        steps.push_back(assembly.take(r));
    }
    return steps;
}

TEST(FastcgiRequestAssembly, CollectsOneRequestUntilStandardInputEnds) {
    // QUERY_STRING appears twice to show that param() returns the first while params() keeps both.
    // The first pair takes 18 bytes, so the cut at 20 falls between the two length bytes of HOME
    // and its name.
    const std::string block = encode_name_value("QUERY_STRING", "id=a") + encode_name_value("HOME", "/root") +
                              encode_name_value("QUERY_STRING", "id=b") +
                              encode_name_value("HTTP_COOKIE", std::string(300, 'c'));
    // The block reaches the application in two records cut inside a pair.
    const std::string stream = begin(5, true) + params(5, block.substr(0, 20)) + params(5, block.substr(20)) +
                               params_end(5) + encode_stream(RecordType::stdin_stream, 5, "ignored body") +
                               stdin_end(5);
    RequestAssembly assembly;

    const std::vector<RequestStep> steps = assemble(assembly, stream);

    using enum RequestStep;
    // One step for each record: begin, two of parameters, their end, the body, and the empty
    // record that makes it ready.
    EXPECT_EQ(steps, (std::vector<RequestStep>{more, more, more, more, more, ready}));
    EXPECT_EQ(assembly.request_id(), 5);
    EXPECT_TRUE(assembly.keep_conn());
    // The parameters sent in two records must equal those decoded from the uncut block.
    EXPECT_EQ(assembly.params(), decode_name_values(block));
    EXPECT_EQ(assembly.param("QUERY_STRING"), "id=a");
    EXPECT_EQ(assembly.param("HOME"), "/root");
    EXPECT_EQ(assembly.param("HTTP_COOKIE"), std::string(300, 'c'));
    EXPECT_EQ(assembly.param("PATH"), std::nullopt);
}

TEST(FastcgiRequestAssembly, ResetOpensTheNextRequestOfTheConnection) {
    RequestAssembly assembly;
    // The first request keeps the connection and has a parameter, so anything that outlived
    // reset() would show in the checks at the end.
    assemble(assembly, begin(1, true) + params(1, encode_name_value("A", "1")) + params_end(1) + stdin_end(1));
    assembly.reset();

    const std::vector<RequestStep> steps = assemble(assembly, begin(2) + params_end(2) + stdin_end(2));

    using enum RequestStep;
    EXPECT_EQ(steps, (std::vector<RequestStep>{more, more, ready}));
    EXPECT_EQ(assembly.request_id(), 2);
    EXPECT_FALSE(assembly.keep_conn());
    EXPECT_TRUE(assembly.params().empty());
}

// The expected steps hold one entry for each record of the stream, in order.
struct AssemblyCase {
    const char* name;
    std::string stream;
    std::vector<RequestStep> steps;
};

TEST(FastcgiRequestAssembly, WhatEachRecordMeans) {
    using enum RequestStep;
    // Two records, hence the two leading `more` steps in the cases built on it; its parameter
    // block is empty.
    const std::string opened = begin(1) + params_end(1);
    // Three records ending in `ready`. The request then stays open, so later records test what may
    // still arrive while it runs.
    const std::string complete = opened + stdin_end(1);
    // A block of 65536 bytes is sent as records of 65535 and 1, so the case at the limit has four
    // steps. A bad pair is noticed at the empty record, not when its bytes arrive. Types 0 and 12
    // lie just outside the known range.
    const std::vector<AssemblyCase> cases = {
        {"parameter block at its limit",
         begin(1) + params(1, params_block_of(k_max_params_bytes)) + params_end(1),
         {more, more, more, more}},
        {"parameter block one byte past its limit",
         begin(1) + params(1, params_block_of(k_max_params_bytes)) + params(1, "x"),
         {more, more, more, malformed}},
        {"a pair running past the block",
         begin(1) + params(1, "\x01\x05xab"s) + params_end(1),
         {more, more, malformed}},
        {"standard input before the parameters end", begin(1) + stdin_end(1), {more, malformed}},
        {"parameters after they ended", opened + params(1, "\x00\x00"s), {more, more, malformed}},
        {"standard input after it ended", complete + stdin_end(1), {more, more, ready, malformed}},
        {"begin body of 7 bytes", any_record(1, 1, "\x00\x01\x00\x00\x00\x00\x00"s), {malformed}},
        {"begin of the open request again", opened + begin(1), {more, more, malformed}},
        {"second request on the connection",
         opened + begin(2) + params_end(2) + stdin_end(1),
         {more, more, other_request, other_request, ready}},
        {"second request while the first runs", complete + begin(3), {more, more, ready, other_request}},
        {"records of a request never opened", params_end(9) + stdin_end(9), {other_request, other_request}},
        {"authorizer role", begin(4, false, 2) + params_end(4), {unknown_role, other_request}},
        {"filter role", begin(4, false, 3), {unknown_role}},
        {"abort while the parameters come", begin(1) + any_record(2, 1), {more, aborted}},
        {"abort of a running request", complete + any_record(2, 1), {more, more, ready, aborted}},
        {"abort of another request", opened + any_record(2, 8), {more, more, other_request}},
        {"get values", any_record(9, 0, encode_name_value("FCGI_MAX_CONNS", "")), {get_values}},
        {"begin on the management id", encode_begin_request(0, BeginRequest{1, false}), {malformed}},
        {"params on the management id", any_record(4, 0), {malformed}},
        {"get values on a request id", opened + any_record(9, 1), {more, more, malformed}},
        {"output sent to the application", opened + any_record(6, 1, "x"), {more, more, malformed}},
        {"end request sent to the application",
         opened + encode_end_request(1, 0, ProtocolStatus::request_complete),
         {more, more, malformed}},
        {"filter data on a responder request", opened + any_record(8, 1, "x"), {more, more, malformed}},
        {"unknown management type", any_record(0x2a, 0, "abc"), {unknown_type}},
        {"unknown type on the open request", opened + any_record(12, 1), {more, more, unknown_type}},
        {"type 0", any_record(0, 0), {unknown_type}},
    };
    for (const AssemblyCase& c : cases) {
        // A new assembly for each case, so none starts with a request left open by the one before.
        RequestAssembly assembly;
        EXPECT_EQ(assemble(assembly, c.stream), c.steps) << c.name;
    }
}

}  // namespace
}  // namespace fastcgi
