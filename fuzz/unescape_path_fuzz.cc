// unescape_path: never longer than its source or 1023 bytes, and it undoes JSON's doubling of
// backslashes for any path.
#include "fuzz_support.h"
#include "session_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view source(reinterpret_cast<const char*>(data), size);
    std::string path = unescape_path(source);
    fuzz::check(path.size() <= source.size() && path.size() < k_path_capacity, "the path fits 1023 bytes");
    if (source.find('\\') == std::string_view::npos) {
        fuzz::check(path == cut_to_capacity(source, k_path_capacity), "a path without backslashes is copied");
    }

    std::string escaped;
    for (char c : source) {
        escaped += c;
        if (c == '\\') {
            escaped += '\\';
        }
    }
    fuzz::check(unescape_path(escaped) == cut_to_capacity(source, k_path_capacity), "doubled backslashes come back single");
    return 0;
}
