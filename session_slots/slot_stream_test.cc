#include "slot_stream.h"

#include <gtest/gtest.h>

#include <vector>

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
    EXPECT_TRUE(needs_send(SentVersion(), sent));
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

using namespace std::chrono_literals;

std::chrono::steady_clock::time_point at(std::chrono::milliseconds since_epoch) {
    return std::chrono::steady_clock::time_point(since_epoch);
}

// Ticks of 100 ms, a ping after 500 ms of silence, a poll every 30 ms.
const StreamTiming k_short_timing{.poll_interval = 30ms, .ping_tick = 100ms, .ping_silence = 500ms};

struct PingCase {
    StreamTiming timing;
    std::chrono::milliseconds last_ping;
    std::chrono::milliseconds now;
    bool due;
};

TEST(PingDue, AfterTheSilenceCountedInWholeTicks) {
    const PingCase cases[] = {
        {k_short_timing, 1000ms, 1000ms, false},
        {k_short_timing, 1000ms, 1499ms, false},
        {k_short_timing, 1000ms, 1500ms, true},
        {k_short_timing, 1000ms, 2700ms, true},
        // A last ping late in its tick: the next is due when the fifth tick begins, sooner.
        {k_short_timing, 1099ms, 1499ms, false},
        {k_short_timing, 1099ms, 1500ms, true},
        // Early in the next tick: the whole 500 ms again.
        {k_short_timing, 1100ms, 1599ms, false},
        {k_short_timing, 1100ms, 1600ms, true},
        // The program's own: fifteen whole seconds.
        {StreamTiming{}, 10000ms, 24999ms, false},
        {StreamTiming{}, 10000ms, 25000ms, true},
        {StreamTiming{}, 10999ms, 24999ms, false},
        {StreamTiming{}, 10999ms, 25000ms, true},
    };
    for (const PingCase& c : cases) {
        EXPECT_EQ(ping_due(at(c.last_ping), at(c.now), c.timing), c.due)
            << c.timing.ping_silence << " after " << c.last_ping << " at " << c.now;
    }
}

// The pings a stream sends polling every poll interval for `run`, the first poll at `start`:
// a ping goes out on the first poll at which one is due.
std::vector<std::chrono::milliseconds> pings_of_polls(const StreamTiming& timing,
                                                      std::chrono::milliseconds start,
                                                      std::chrono::milliseconds run) {
    std::vector<std::chrono::milliseconds> pings;
    std::chrono::milliseconds last_ping = start;
    for (std::chrono::milliseconds poll = start; poll <= start + run; poll += timing.poll_interval) {
        if (ping_due(at(last_ping), at(poll), timing)) {
            pings.push_back(poll);
            last_ping = poll;
        }
    }
    return pings;
}

TEST(PingDue, KeepsItsRhythmFromPingToPing) {
    // The first poll that finds the fifth tick begun pings, and each ping starts the count again:
    // 510 ms to the first ping, then 480 or 510 ms as the polls fall on the ticks.
    const std::vector<std::chrono::milliseconds> expected = {1520ms, 2000ms, 2510ms, 3020ms};
    EXPECT_EQ(pings_of_polls(k_short_timing, 1010ms, 2100ms), expected);
}

}  // namespace
