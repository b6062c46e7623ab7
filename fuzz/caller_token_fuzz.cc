// caller_token over arbitrary Authorization and Cookie headers: a token is only ever taken
// from one of them, has the token shape, fits 8191 bytes and cannot break a header line;
// a kx_token cookie after other cookies is found.
#include "curl_call.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t k_max_token_length = 8191;

std::optional<std::string> given_if(bool given, const std::string& value) {
    return given ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::uint8_t flags = input.take_byte();
    const std::string authorization = fuzz::up_to_nul(input.take_field());
    const std::string cookie = fuzz::up_to_nul(input.take_field());
    const std::string planted = fuzz::up_to_nul(input.take_rest());

    fuzz::put_env("HTTP_AUTHORIZATION", given_if((flags & 1) != 0, authorization));
    fuzz::put_env("HTTP_COOKIE", given_if((flags & 2) != 0, cookie));
    if (const std::optional<std::string> token = caller_token()) {
        fuzz::check(looks_like_token(*token) && is_header_safe(*token), "a token has the shape and is header-safe");
        fuzz::check(token->size() <= k_max_token_length, "a token fits 8191 bytes");
        fuzz::check(((flags & 1) != 0 && authorization.find(*token) != std::string::npos) ||
                        ((flags & 2) != 0 && cookie.find(*token) != std::string::npos),
                    "a token comes from one of the two headers");
    }

    // A well-formed token in a cookie after others is found when no bearer token competes.
    const bool plantable = planted.find(';') == std::string::npos && planted.size() + 4 <= k_max_token_length &&
                           is_header_safe(planted);
    if (plantable) {
        const std::string token = "a." + planted + ".b";
        fuzz::put_env("HTTP_AUTHORIZATION", std::nullopt);
        fuzz::put_env("HTTP_COOKIE", "theme=dark; kx_token=" + token + "; other=1");
        fuzz::check(caller_token() == token, "the kx_token cookie is read");
    }
    return 0;
}
