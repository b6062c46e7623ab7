// translate_command_text: the result always fits the translation buffer of 3 x length + 128
// bytes, and a text with nothing to translate comes back unchanged.
#include "command_text.h"
#include "fuzz_support.h"

namespace {

// True when no rule of the translation applies anywhere in `text`.
bool has_nothing_to_translate(std::string_view text) {
    return !text.starts_with("env ") && !text.starts_with('"') &&
           text.find_first_of("='") == std::string_view::npos && text.find("/dev/null") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> translated = translate_command_text(text);
    if (translated) {
        fuzz::check(translated->size() + 1 <= 3 * text.size() + 128, "the result fits the translation buffer");
    }
    if (has_nothing_to_translate(text)) {
        fuzz::check(translated == std::string(text), "a text without anything to translate is unchanged");
    }
    return 0;
}
