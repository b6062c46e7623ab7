// query_param_in over arbitrary QUERY_STRING / REQUEST_URI / KXQ_QS_IS_RAW combinations: the
// value always fits its buffer, an unset QUERY_STRING means no parameters, and whatever follows
// a parameter can never change its value.
#include "fuzz_support.h"
#include "request_params.h"

namespace {

constexpr std::string_view k_probe_value = "probe value";

struct Request {
    std::string query_string;
    std::string request_uri;
    std::string raw_flag;
    bool has_query_string = false;
    bool has_request_uri = false;
    bool has_raw_flag = false;

    QuerySource source() const {
        return {has_query_string ? query_string.c_str() : nullptr, has_request_uri ? request_uri.c_str() : nullptr,
                has_raw_flag ? raw_flag.c_str() : nullptr};
    }
};

// A parameter name that needs no decoding and cannot end a segment early.
bool is_plain_name(std::string_view name) {
    return !name.empty() && name.find_first_of(std::string_view("&=#%+\0", 6)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    std::uint8_t flags = input.take_byte();
    std::size_t capacity = 1 + input.take_byte() * 4u;
    std::string name = fuzz::up_to_nul(input.take_field());
    Request request;
    request.has_query_string = (flags & 1) != 0;
    request.has_request_uri = (flags & 2) != 0;
    request.has_raw_flag = (flags & 4) != 0;
    request.query_string = fuzz::up_to_nul(input.take_field());
    request.request_uri = fuzz::up_to_nul(input.take_field());
    request.raw_flag = fuzz::up_to_nul(input.take_field());

    std::string value = query_param_in(request.source(), name, capacity);
    fuzz::check(value.size() < capacity, "the value fits its buffer with the terminator");
    if (!request.has_query_string) {
        fuzz::check(value.empty(), "no QUERY_STRING, no parameters");
    }

    // The first segment decides: hostile text after it must not change the value.
    if (is_plain_name(name)) {
        Request prefixed = request;
        prefixed.has_query_string = true;
        prefixed.has_request_uri = false;
        prefixed.query_string = name + "=probe+value&" + request.query_string;
        bool decoding = prefixed.has_raw_flag && prefixed.raw_flag.starts_with('1');
        std::string expected = decoding ? std::string(k_probe_value) : "probe+value";
        expected.resize(std::min(expected.size(), capacity - 1));
        fuzz::check(query_param_in(prefixed.source(), name, capacity) == expected,
                    "a later segment never changes the first match");
    }
    return 0;
}
