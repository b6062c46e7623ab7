// url_decode: decoding off copies; decoding on never grows the text, never lets a zero
// byte in, and undoes a full percent-encoding of any text.
#include <algorithm>

#include "fuzz_support.h"
#include "request_params.h"

namespace {

// Every byte as %XX, except zero bytes, which %00 would not bring back.
std::string percent_encode_all(std::string_view text) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c == 0) {
            out += '\0';
            continue;
        }
        out += '%';
        out += k_hex[c >> 4];
        out += k_hex[c & 15];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    fuzz::check(url_decode(text, false) == text, "decoding off copies every byte");

    std::string decoded = url_decode(text, true);
    fuzz::check(decoded.size() <= text.size(), "decoding never makes a text longer");
    fuzz::check(std::count(decoded.begin(), decoded.end(), '\0') == std::count(text.begin(), text.end(), '\0'),
                "no zero byte enters through an escape");
    if (text.find_first_of("%+") == std::string_view::npos) {
        fuzz::check(decoded == text, "a text without escapes and plus signs is unchanged");
    }
    fuzz::check(url_decode(percent_encode_all(text), true) == text, "a fully encoded text decodes back");
    return 0;
}
