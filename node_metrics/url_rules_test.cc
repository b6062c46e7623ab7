/*
 * Pins the character and structure rules for the two kinds of URL and the masking of user info, by
 * calling each function on literal texts. The two validators are tested apart because they differ:
 * the url parameter may lack a host but allows few characters, while a base URL needs a host and
 * allows more in its path.
 */
#include "url_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(IsValidUrlParam, AcceptsOnlyPlainHttpUrls) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://10.0.0.7:30000", true},
        {"https://gpu-node_1.example.org/v1/models", true},
        {"http://", true},
        {"https://", true},
        {"HTTP://10.0.0.7", false},
        {"ftp://host", false},
        {"host:80", false},
        {"http://host/?a", false},
        {"http://host/a=b", false},
        {"http://host/a&b", false},
        {"http://host/%41", false},
        {"http://user@host", false},
        {"http://host/a b", false},
        {"http://host/#x", false},
        {"http://host/~u", false},
        {"http://host/\xc3\xa9", false},
        {"http://host/\r\n", false},
    };
    for (const auto& [url, valid] : cases) {
        EXPECT_EQ(is_valid_url_param(url), valid) << url;
    }
}

TEST(IsValidBaseUrl, AcceptsSchemeHostPortAndPlainPathOnly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://10.0.0.7:30000", true},
        {"https://gpu-node_1.example.org", true},
        {"http://h/", true},
        {"http://h:8/a/b-c/%41/{x}/~u", true},
        {"http://[::1]:8080/x", true},
        {"http://[fe80::1]", true},
        {"http://h/\xc3\xa9", true},
        {"http://", false},
        {"HTTP://h", false},
        {"ftp://h", false},
        {"-Kfile", false},
        {"http://h?x=1", false},
        {"http://h/a?x", false},
        {"http://h/a#x", false},
        {"http://u:p@h/", false},
        {"http://h/a@b", false},
        {"http://h/a b", false},
        {"http://h/a\tb", false},
        {"http://h/a\x7f", false},
        {std::string("http://h/a\0b", 12), false},
        {"http://h:/x", false},
        {"http://h:123456", false},
        {"http://h:8a", false},
        {"http://[::1", false},
        {"http://[]/x", false},
        {"http://[::1%25eth0]", false},
        {"http://h\\x", false},
        {"http:/h", false},
    };
    for (const auto& [url, valid] : cases) {
        EXPECT_EQ(is_valid_base_url(url), valid) << url;
    }
}

TEST(UrlWithoutUserInfo, MasksOnlyWhatStandsBeforeTheAuthoritysAt) {
    EXPECT_EQ(url_without_user_info("http://u:pw@h:8/x"), "http://***@h:8/x");
    // The last '@' of the authority ends the masked part, so "a@b" disappears as a whole.
    EXPECT_EQ(url_without_user_info("http://a@b@h"), "http://***@h");
    EXPECT_EQ(url_without_user_info("http://h/a@b"), "http://h/a@b");
    // Text without "://" has no authority to mask and comes back unchanged.
    EXPECT_EQ(url_without_user_info("-Kx@y"), "-Kx@y");
}

}  // namespace
