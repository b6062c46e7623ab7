#include "slot_stream.h"

#include <gtest/gtest.h>

namespace {

struct ListCase {
    std::string list;
    bool has_bot_or_admin;
};

TEST(ListContains, MatchesWholeElementsExactly) {
    const ListCase cases[] = {
        {"read,bot", true},
        {",,admin,,", true},
        {"bot", true},
        {"Bot", false},
        {"bot ", false},
        {"read, admin", false},
        {"robot,administrator", false},
        {"", false},
    };
    for (const ListCase& c : cases) {
        EXPECT_EQ(list_contains(c.list, "bot") || list_contains(c.list, "admin"), c.has_bot_or_admin) << c.list;
    }
}

TEST(ListContains, ElementCutAtTheCapacityNoLongerMatches) {
    EXPECT_FALSE(list_contains(std::string(1021, ',') + "admin", "admin"));
    EXPECT_TRUE(list_contains(std::string(1018, ',') + "admin", "admin"));
}

struct IdCase {
    std::string id;
    bool valid;
};

TEST(SessionId, AcceptsLettersDigitsSpaceDashUnderscoreUpTo120Bytes) {
    const IdCase cases[] = {
        {"abc-DEF_123 x", true},
        {std::string(120, 'a'), true},
        {std::string(121, 'a'), false},
        {"", false},
        {"a.b", false},
        {"a/b", false},
        {"a\\b", false},
        {"..", false},
        {"caf\xc3\xa9", false},
        {std::string("a\0b", 3), false},
        {"a\tb", false},
        {"a+b", false},
    };
    for (const IdCase& c : cases) {
        EXPECT_EQ(is_valid_session_id(c.id), c.valid) << c.id;
    }
}

TEST(JsonStringBody, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(json_string_body("plain id"), "plain id");
    EXPECT_EQ(json_string_body("a\"b\\c"), "a\\\"b\\\\c");
    EXPECT_EQ(json_string_body("\n\t\r"), "\\n\\t\\r");
    EXPECT_EQ(json_string_body(std::string("\x01\x1f", 2)), "\\u0001\\u001f");
    EXPECT_EQ(json_string_body("\xc3\xa9"), "\xc3\xa9");
}

struct EventCase {
    std::string file;
    std::string data;
};

TEST(SlotsEvent, JoinsLinesWithSpacesAndDropsTheFinalLineEnd) {
    const EventCase cases[] = {
        {"x\ny\n", "x y"},
        {"{\"a\":1}\r\n", "{\"a\":1}"},
        {"x\n\n", "x "},
        {"", ""},
        {"a\r\nb\r\n", "a b"},
        {"a\rb", "ab"},
        {"\n", ""},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const EventCase& c : cases) {
        std::string event = std::string(k_slots_event_head) + c.file;
        finish_slots_event(event);
        EXPECT_EQ(event, "event: slots\ndata: " + c.data + "\n\n");
    }
}

TEST(NeedsSend, FirstSendAndAnyChangeOfTimeSizeOrIdentity) {
    FileStatus sent;
    sent.is_regular = true;
    sent.mtime_seconds = 1000;
    sent.mtime_nanoseconds = 5;
    sent.size = 10;
    sent.device = 1;
    sent.inode = 2;
    EXPECT_TRUE(needs_send(std::nullopt, sent));
    EXPECT_FALSE(needs_send(sent, sent));

    std::vector<FileStatus> changed(5, sent);
    changed[0].mtime_seconds += 1;
    changed[1].mtime_nanoseconds += 1;
    changed[2].size += 1;
    changed[3].device += 1;
    changed[4].inode += 1;
    for (const FileStatus& status : changed) {
        EXPECT_TRUE(needs_send(sent, status));
    }
}

}  // namespace
