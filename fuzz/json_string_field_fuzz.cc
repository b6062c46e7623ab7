// json_string_field: the value fits its buffer, holds no double quote, comes out of the text,
// and a field written at the front of any text is read back as written.
#include "fuzz_support.h"
#include "session_paths.h"

namespace {

// Longest key whose pattern ("key": ) fits the 128-byte pattern buffer whole.
constexpr std::size_t k_longest_whole_key = 124;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    std::size_t capacity = 1 + input.take_byte() * 8u;
    std::string key = input.take_field();
    std::string value = input.take_field();
    std::string text = input.take_rest();

    std::string found = json_string_field(text, key, capacity);
    fuzz::check(found.size() < capacity, "the value fits its buffer");
    fuzz::check(found.find('"') == std::string::npos, "a value ends at its first double quote");
    fuzz::check(found.empty() || text.find(found) != std::string::npos, "the value is taken from the text");

    if (key.size() <= k_longest_whole_key) {
        std::string written = "\"" + key + "\":   \"" + value + "\"" + text;
        std::string expected = value.substr(0, value.find('"'));
        expected.resize(std::min(expected.size(), capacity - 1));
        fuzz::check(json_string_field(written, key, capacity) == expected, "a leading field is read back");
    }
    return 0;
}
