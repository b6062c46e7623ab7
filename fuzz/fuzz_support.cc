/*
 * Cuts one fuzz input into fields, aborts on a broken property and sets environment variables for
 * a target. The take functions share one view that shrinks from the front, so the order of calls
 * decides which bytes each one gets.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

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
    // Without a separator `end` is npos, and npos + 1 would wrap to 0 and leave the field to be
    // read again.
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

void put_env(const char* name, const std::optional<std::string>& value) {
    // The environment points into these texts, so each lives until its variable is replaced.
    static std::map<std::string, std::unique_ptr<char[]>> texts;
    if (!value) {
        ::unsetenv(name);
        texts.erase(name);
        return;
    }
    const std::string entry = std::string(name) + "=" + *value;
    auto text = std::make_unique<char[]>(entry.size() + 1);
    std::memcpy(text.get(), entry.c_str(), entry.size() + 1);
    ::putenv(text.get());
    // Frees the variable's previous text, so it must follow putenv, which has by then pointed the
    // environment elsewhere.
    texts[name] = std::move(text);
}

}  // namespace fuzz
