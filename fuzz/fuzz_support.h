// What the fuzz targets share: splitting one fuzz input into the fields a target needs, and
// the check that turns a broken property into a crash the fuzzer (or the replay driver) reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

// Separates the fields of one input; seed files use it between fields.
inline constexpr char k_field_separator = '\x1f';

// Reads an input front to back; every take_* yields something even when the input has run out.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size)
        : rest_(reinterpret_cast<const char*>(data), size) {}

    // The next byte, 0 when none is left.
    std::uint8_t take_byte();
    // The bytes up to the next field separator (which is consumed), or all the rest.
    std::string take_field();
    // Everything not taken yet.
    std::string take_rest();

private:
    std::string_view rest_;
};

// Aborts with `what` and the location when `ok` is false, so the engine keeps the input.
void check(bool ok, const char* what, const char* file = __builtin_FILE(), int line = __builtin_LINE());

// `text` up to its first zero byte: what an environment variable or a C string can hold.
std::string up_to_nul(std::string_view text);

// Sets `name` to `value`, or removes it when there is none. glibc's setenv keeps every value it
// was ever given, which over millions of inputs runs the fuzzer out of memory; this keeps one.
void put_env(const char* name, const std::optional<std::string>& value);

}  // namespace fuzz
