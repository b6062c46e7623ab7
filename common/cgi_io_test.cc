/*
 * Checks the CGI answer writer by capturing standard output, the file readers against small files
 * in a temporary directory, and the bearer and variable lookups on short values. Each test makes
 * its own capture, files or variables, so none needs another to run first.
 */
#include "cgi_io.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using test_support::ScopedTempDir;

TEST(WriteCgiAnswer, WritesStatusTypeBlankLineAndBody) {
    testing::internal::CaptureStdout();
    write_cgi_answer("400 Bad Request", k_json_utf8_type, "{\"error\":\"bad id\"}\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Status: 400 Bad Request\r\nContent-Type: application/json; charset=utf-8\r\n\r\n{\"error\":\"bad id\"}\n");
}

TEST(WriteCgiAnswer, OmitsStatusLineWhenNoneGiven) {
    testing::internal::CaptureStdout();
    // The explicit length 3 keeps the NUL and the b in the body; built from the literal alone, the
    // string would end after a.
    write_cgi_answer("", k_json_type, std::string("a\0b", 3));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Content-Type: application/json\r\n\r\n" + std::string("a\0b", 3));
}

TEST(ReadFileBytes, ReadsEveryByte) {
    ScopedTempDir dir;
    std::string content("x\r\ny\0z", 6);
    test_support::write_file(dir / "f", content);
    EXPECT_EQ(read_file_bytes((dir / "f").c_str()), content);
    test_support::write_file(dir / "empty", "");
    // An empty file gives an empty string, not nothing, so callers can tell it from a failed read.
    EXPECT_EQ(read_file_bytes((dir / "empty").c_str()), "");
}

TEST(ReadFileBytes, RefusesFilesOverTheLimitAndReadsAStartOfAnySize) {
    ScopedTempDir dir;
    test_support::write_file(dir / "f", "0123456789");
    EXPECT_EQ(read_file_bytes((dir / "f").c_str(), 10), "0123456789");
    // The limit is inclusive: ten bytes pass with 10 and are refused with 9, not cut short.
    EXPECT_FALSE(read_file_bytes((dir / "f").c_str(), 9));
    EXPECT_EQ(read_file_start((dir / "f").c_str(), 4), "0123");
    EXPECT_EQ(read_file_start((dir / "f").c_str(), 40), "0123456789");
}

TEST(ReadOpenedAfter, PutsTheHeadFirstAndLeavesTheRoomAskedFor) {
    ScopedTempDir dir;
    test_support::write_file(dir / "f", "0123456789");
    const std::optional<RegularFile> opened = open_regular_file((dir / "f").c_str());
    ASSERT_TRUE(opened);
    // The limit of 10 counts the file's bytes alone: the result is 15 bytes with the head and
    // still passes.
    const std::optional<std::string> framed = read_opened_after(*opened, 10, "head:", 2);
    ASSERT_EQ(framed, "head:0123456789");
    // For 15 bytes and 2 spare, the capacity must be at least 17.
    EXPECT_GE(framed->capacity(), framed->size() + 2);
    EXPECT_FALSE(read_opened_after(*opened, 9, "head:", 2));
}

}  // namespace

namespace {

TEST(BearerCredential, ReadsTheBearerSchemeOnly) {
    // A bare scheme followed by a space yields an empty credential, not nothing, and trailing
    // spaces stay part of the credential.
    const std::pair<const char*, std::optional<std::string_view>> cases[] = {
        {"Bearer abc", "abc"},
        {"   bEaReR   a.b.c ", "a.b.c "},
        {"BEARER x", "x"},
        {"Bearer", std::nullopt},
        {"Bearer ", ""},
        {"Bearer\tabc", std::nullopt},
        {"Basic abc", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [header, expected] : cases) {
        EXPECT_EQ(bearer_credential(header), expected) << header;
    }
}

TEST(EnvValue, EmptyCountsAsUnset) {
    test_support::ScopedEnv env;
    env.set("KX_TEST_VALUE", "");
    EXPECT_FALSE(env_value("KX_TEST_VALUE"));
    env.unset("KX_TEST_VALUE");
    EXPECT_FALSE(env_value("KX_TEST_VALUE"));
    // A non-empty value under the same name shows that the emptiness caused the refusals above.
    env.set("KX_TEST_VALUE", "v");
    EXPECT_EQ(env_value("KX_TEST_VALUE"), "v");
}

}  // namespace
