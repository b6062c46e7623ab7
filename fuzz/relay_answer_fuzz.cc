// The status-marker search and relay rules on arbitrary curl output: the body is always a
// leading part of the output, a marker that curl appends is always found and stripped, an
// empty body is never relayed as a success, and only a status from 200 to 599 is relayed.
#include "fuzz_support.h"
#include "upstream.h"

namespace {

constexpr std::string_view k_marker = "\nKXHTTPSTATUS:";

void check_answer_shape(std::string_view output, const RelayAnswer& answer) {
    const bool relayed = answer.body.data() == output.data();
    fuzz::check(!relayed || answer.body.size() <= output.size(), "a relayed body is a leading part of the output");
    if (relayed) {
        fuzz::check(!answer.body.empty(), "an empty body is never relayed");
        fuzz::check(answer.append_line_feed == (answer.body.back() != '\n'), "a line feed is added only when missing");
    } else {
        fuzz::check(!answer.status.empty() && answer.status != "200", "the empty-response answer carries an error status");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const int code = input.take_byte() * 4 % 1000;
    const std::string body = input.take_rest();

    check_answer_shape(body, relay_answer(body));

    // What curl writes: the body, then the marker and the three-digit code.
    char code_text[4];
    std::snprintf(code_text, sizeof code_text, "%03d", code);
    const std::string output = body + std::string(k_marker) + code_text;
    const RelayAnswer answer = relay_answer(output);
    check_answer_shape(output, answer);
    const bool node_error = code > 0 && code != 200;
    if (node_error && (code < 200 || code > 599)) {
        fuzz::check(answer.status == "502 Bad Gateway" && answer.error == "upstream failed",
                    "a status outside 200 to 599 is never relayed");
    } else if (!body.empty()) {
        fuzz::check(answer.body == body, "the marker and the code are stripped, nothing else");
        fuzz::check(answer.status == (node_error ? std::to_string(code) : std::string()), "the node's status is relayed");
    } else if (node_error) {
        fuzz::check(answer.status == std::to_string(code), "an error status comes through with an empty body");
    }
    return 0;
}
