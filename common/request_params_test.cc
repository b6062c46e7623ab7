/*
 * Checks URL decoding and the parameter lookup through tables of inputs and expected results. The
 * lookup tests fill a QuerySource by hand and call query_param_in, so they do not depend on the
 * environment of the test process. Two further tests build long queries in code, to probe the
 * length from which the URI may extend QUERY_STRING and the cut to the capacity.
 */
#include "request_params.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Input and expected text are std::string rather than C strings, so that a case can hold a zero
// byte, as the last one does.
struct DecodeCase {
    std::string input;
    bool decode;
    std::string expected;
};

TEST(UrlDecode, DecodesAsTheQueryDemands) {
    const DecodeCase cases[] = {
        {"a+b%41", true, "a bA"},
        {"%4a%4A", true, "JJ"},
        {"100%", true, "100%"},
        {"x%4", true, "x%4"},
        {"%%41", true, "%A"},
        {"%zz%41", true, "%zzA"},
        {"%00", true, "%00"},
        {"a%0ab", true, "a\nb"},
        {"%2B+", true, "+ "},
        {"a+b%41", false, "a+b%41"},
        {"", true, ""},
        {std::string("a\0b", 3), true, std::string("a\0b", 3)},
    };
    for (const DecodeCase& c : cases) {
        EXPECT_EQ(url_decode(c.input, c.decode), c.expected) << c.input << " decode=" << c.decode;
    }
}

// The three sources are plain pointers because null and "" mean different things for them: a null
// QUERY_STRING stops the lookup at once, an empty one is scanned.
struct ParamCase {
    const char* label;
    const char* query_string;
    const char* request_uri;
    const char* raw_flag;
    std::string name;
    std::size_t capacity;
    std::string expected;
};

TEST(QueryParam, ChoosesSourceAndDecodes) {
    const ParamCase cases[] = {
        {"no query string at all", nullptr, "/x?id=5", nullptr, "id", 256, ""},
        {"plain query, raw flag unset", "id=a+b", nullptr, nullptr, "id", 256, "a+b"},
        {"raw flag 1 decodes", "id=a+b", nullptr, "1", "id", 256, "a b"},
        {"raw flag starting with 1", "id=a+b", nullptr, "1yes", "id", 256, "a b"},
        {"raw flag 0 does not", "id=a+b", nullptr, "0", "id", 256, "a+b"},
        {"empty REQUEST_URI counts as unset", "id=a+b", "", "1", "id", 256, "a b"},
        {"URI query equal to QUERY_STRING", "id=a%20b", "/s?id=a%20b", nullptr, "id", 256, "a b"},
        {"URI query equal once decoded", "url=a&b", "/s?url=a%26b", nullptr, "url", 600, "a&b"},
        {"URI without question mark", "id=a+b", "/s", nullptr, "id", 256, "a+b"},
        {"URI without question mark, raw", "id=a+b", "/s", "1", "id", 256, "a b"},
        {"empty QUERY_STRING while URI has a query", "", "/s?id=7", nullptr, "id", 256, ""},
        {"URI query differing: QUERY_STRING scanned", "id=1", "/s?id=2", nullptr, "id", 256, "1"},
        {"hash ends the query when decoding", "id=5#x", nullptr, "1", "id", 256, "5"},
        {"hash before the parameter", "a=1#&id=5", nullptr, "1", "id", 256, ""},
        {"hash kept when not decoding", "id=5#x", nullptr, nullptr, "id", 256, "5#x"},
        {"name part decoded", "i%64=7", nullptr, "1", "id", 256, "7"},
        {"name part not decoded in raw-off mode", "i%64=7", nullptr, nullptr, "id", 256, ""},
        {"first match wins even when empty", "id&id=7", nullptr, nullptr, "id", 256, ""},
        {"empty segments skipped", "&&id=7", nullptr, nullptr, "id", 256, "7"},
        {"trailing ampersand", "a=1&", nullptr, nullptr, "id", 256, ""},
        {"names are case-sensitive", "ID=1&id=2", nullptr, nullptr, "id", 256, "2"},
        {"value cut to capacity", "pwd=abcdef", nullptr, nullptr, "pwd", 4, "abc"},
        {"zero escape stays in value", "id=%00", nullptr, "1", "id", 256, "%00"},
        {"later parameter not changed by another", "id=a%26node%3Dx&node=y", nullptr, "1", "node", 256, "y"},
    };
    for (const ParamCase& c : cases) {
        // Aggregate initialisation follows the member order of QuerySource. All three are C
        // strings, so a swapped pair would still compile and test the wrong thing.
        QuerySource source{c.query_string, c.request_uri, c.raw_flag};
        EXPECT_EQ(query_param_in(source, c.name, c.capacity), c.expected) << c.label;
    }
}

// Takes the lengths on both sides of the limit: at 999 the mismatch leaves QUERY_STRING as the
// source, where "late" is absent, and at 1000 the longer URI query is scanned and gives "yes".
TEST(QueryParam, LongQueryStringExtendedByUriOnlyFrom1000Characters) {
    for (std::size_t length : {999u, 1000u}) {
        // "a=" takes two characters, so the whole query is exactly `length` long.
        std::string query = "a=" + std::string(length - 2, 'x');
        std::string uri = "/s?" + query + "&late=yes";
        // The source keeps bare pointers into both strings, which therefore have to be named
        // variables that live until the lookup is done.
        QuerySource source{query.c_str(), uri.c_str(), nullptr};
        EXPECT_EQ(query_param_in(source, "late", 256), length >= 1000 ? "yes" : "") << length;
    }
}

TEST(QueryParam, LongValueCutToCapacity) {
    std::string query = "pwd=" + std::string(200, 'p');
    QuerySource source{query.c_str(), nullptr, nullptr};
    // A capacity of 128 counts the terminating zero of a C buffer, which leaves 127 of the 200
    // characters.
    EXPECT_EQ(query_param_in(source, "pwd", 128), std::string(127, 'p'));
}

}  // namespace
