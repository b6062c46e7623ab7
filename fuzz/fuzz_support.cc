#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

std::uint8_t FuzzInput::take_byte() {
    if (rest_.empty()) {
        return 0;
    }
    auto byte = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return byte;
}

std::string FuzzInput::take_field() {
    std::size_t end = rest_.find(k_field_separator);
    std::string field(rest_.substr(0, end));
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return field;
}

std::string FuzzInput::take_rest() {
    std::string rest(rest_);
    rest_ = {};
    return rest;
}

void check(bool ok, const char* what, const char* file, int line) {
    if (!ok) {
        std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
        std::abort();
    }
}

std::string up_to_nul(std::string_view text) {
    return std::string(text.substr(0, text.find('\0')));
}

}  // namespace fuzz
