// Many requests at once on one resident session-slots process (`session-slots --fastcgi`): the
// streams of different sessions side by side, each following its own session only.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "expected_answers.h"
#include "fastcgi_client.h"
#include "resident_server.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace expected_answers;
using test_support::CgiEnv;
using test_support::FastcgiConnection;
using test_support::ScopedTempDir;

constexpr int k_streams = 50;
constexpr std::uint16_t k_request_id = 1;

std::string slots_event(const std::string& data) {
    return k_slots_head + data + "\n\n";
}

std::string session_id(int n) {
    return "s" + std::to_string(n);
}

// Sessions s0 to s49 under one root, each with a slots.json of its own, and a fake tmux tool, so
// no real tool or folder of the machine takes part.
class ResidentFrontTest : public ::testing::Test {
protected:
    ResidentFrontTest() {
        test_support::write_fake_tool(tmp_ / "tools", "kaelix-tmux", "");
        test_support::make_dirs(tmp_ / "cwd");
        for (int n = 0; n < k_streams; ++n) {
            test_support::write_file(session_dir(n) + "/meta.json", "{}");
            test_support::write_file(session_file(n), first_content(n));
        }
    }

    std::string session_dir(int n) const { return tmp_ / ("root/" + session_id(n)); }
    std::string session_file(int n) const { return session_dir(n) + "/slots.json"; }
    static std::string first_content(int n) { return "[\"first of " + session_id(n) + "\"]"; }

    // A request for session `n` as the web server admits it.
    CgiEnv env_for(int n) const {
        return {{"X_AUTHENTICATED", "1"},
                {"X_USER_PERMISSIONS", "bot"},
                {"QUERY_STRING", "id=" + session_id(n)},
                {"KAELIX_SESSIONS_DIRS", tmp_ / "root"},
                {"KAELIX_TMUX_BIN", tmp_ / "tools/kaelix-tmux"},
                {"KAELIX_CODEBASES_DIR", tmp_ / "no-codebases"},
                {"PATH", "/usr/bin:/bin"}};
    }

    // Replaces session `n`'s slots.json in one step.
    void change(int n, const std::string& content) const {
        test_support::write_file(session_file(n) + ".tmp", content);
        std::filesystem::rename(session_file(n) + ".tmp", session_file(n));
    }

    ScopedTempDir tmp_;
};

// Needs the resident mode of session-slots (--fastcgi).
TEST_F(ResidentFrontTest, FiftyStreamsOnOneProcessEachFollowOnlyTheirOwnSession) {
    test_support::ResidentServer server(test_support::program_path("session-slots"), tmp_ / "cwd");
    std::vector<FastcgiConnection> streams;
    for (int n = 0; n < k_streams; ++n) {
        std::optional<FastcgiConnection> connection = server.connect();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->send_request(k_request_id, env_for(n)));
        streams.push_back(std::move(*connection));
    }
    // Every request was open before any answer was read.
    std::vector<std::string> opened;
    for (int n = 0; n < k_streams; ++n) {
        opened.push_back(k_stream_head + init_event(session_id(n)) + slots_event(first_content(n)));
        EXPECT_TRUE(streams[n].wait_for_count(k_request_id, opened[n], 1, 5s)) << session_id(n);
        EXPECT_EQ(streams[n].answer(k_request_id).out, opened[n]);
    }
    // Two changes, one after the other: by the second's arrival a first one wrongly fanned out to
    // other streams has had the time of one change to reach them as well.
    const std::vector<int> changed = {17, 33};
    for (int n : changed) {
        change(n, "[\"changed " + session_id(n) + "\"]");
        EXPECT_TRUE(streams[n].wait_for_count(k_request_id, slots_event("[\"changed " + session_id(n) + "\"]"), 1, 3s))
            << session_id(n);
    }
    for (int n = 0; n < k_streams; ++n) {
        while (streams[n].read_record(0ms)) {
        }
        const std::string expected = std::find(changed.begin(), changed.end(), n) == changed.end()
                                         ? opened[n]
                                         : opened[n] + slots_event("[\"changed " + session_id(n) + "\"]");
        EXPECT_EQ(streams[n].answer(k_request_id).out, expected) << session_id(n);
        EXPECT_FALSE(streams[n].answer(k_request_id).app_status) << session_id(n);
    }
    // SIGTERM ends every open request with FCGI_END_REQUEST (and the process with status 0).
    server.stop();
    for (int n = 0; n < k_streams; ++n) {
        ASSERT_TRUE(streams[n].wait_end(k_request_id, 2s)) << session_id(n);
        EXPECT_EQ(streams[n].answer(k_request_id).app_status, 0u) << session_id(n);
        EXPECT_EQ(streams[n].answer(k_request_id).protocol_status, fastcgi::ProtocolStatus::request_complete);
    }
}

// How many inotify watches the process `pid` holds, over all its notification descriptors.
int inotify_watches(long pid) {
    int watches = 0;
    const std::string fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
    for (const auto& entry : std::filesystem::directory_iterator(fdinfo)) {
        std::ifstream lines(entry.path());
        for (std::string line; std::getline(lines, line);) {
            watches += line.starts_with("inotify wd:") ? 1 : 0;
        }
    }
    return watches;
}

// How many sockets the process `pid` holds open: its listening socket and its connections.
int open_sockets(long pid) {
    int sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        sockets += std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:") ? 1 : 0;
    }
    return sockets;
}

// True once `condition` holds, looked at every 10 ms until `timeout` passes.
bool becomes_true(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A tmux tool that notes each run in `log`, then answers nothing once `gate` exists (at most its
// 10 s limit later): a search that reaches the registry waits on it.
std::string gated_tool_body(const std::string& log, const std::string& gate) {
    return "echo run >> '" + log + "'\nwhile [ ! -e '" + gate + "' ]; do sleep 0.01; done\n";
}

int lines_in(const std::string& path) {
    std::ifstream lines(path);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        ++count;
    }
    return count;
}

// The streams of one session that read the same settings share one search; a stream of the same
// session with other settings searches on its own.
TEST_F(ResidentFrontTest, StreamsOfOneSessionShareOneSearch) {
    const std::string log = tmp_ / "tool.log";
    const std::string gate = tmp_ / "gate";
    test_support::write_fake_tool(tmp_ / "tools", "kaelix-tmux", gated_tool_body(log, gate));
    test_support::ResidentServer server(test_support::program_path("session-slots"), tmp_ / "cwd");
    // "late" is in no root yet: every search of it goes on to the registry, which waits.
    CgiEnv late = env_for(0);
    late[2].second = "id=late";
    std::vector<FastcgiConnection> streams;
    for (int n = 0; n < 4; ++n) {
        std::optional<FastcgiConnection> connection = server.connect();
        ASSERT_TRUE(connection);
        // Each from another browser: what tells one request from another shares the search too.
        CgiEnv from_browser = late;
        from_browser.emplace_back("REMOTE_PORT", std::to_string(40000 + n));
        from_browser.emplace_back("HTTP_USER_AGENT", "browser " + std::to_string(n));
        ASSERT_TRUE(connection->send_request(k_request_id, from_browser));
        streams.push_back(std::move(*connection));
        ASSERT_TRUE(becomes_true([&] { return lines_in(log) >= 1; }, 5s));
    }
    CgiEnv other_settings = late;
    other_settings.emplace_back("KAELIX_SESSIONS_DIR", tmp_ / "elsewhere");
    std::optional<FastcgiConnection> other = server.connect();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->send_request(k_request_id, other_settings));
    EXPECT_TRUE(becomes_true([&] { return lines_in(log) >= 2; }, 5s));
    // Nothing else starts a search while both wait on their tool.
    EXPECT_FALSE(becomes_true([&] { return lines_in(log) > 2; }, 300ms));
    test_support::write_file(session_dir(0) + "/../late/meta.json", "{}");
    test_support::write_file(session_dir(0) + "/../late/slots.json", "[\"late\"]");
    test_support::write_file(gate, "");
    for (FastcgiConnection& stream : streams) {
        EXPECT_TRUE(stream.wait_for_count(k_request_id, slots_event("[\"late\"]"), 1, 5s));
        EXPECT_EQ(stream.answer(k_request_id).out, k_stream_head + init_event("late") + slots_event("[\"late\"]"));
    }
    EXPECT_TRUE(other->wait_for_count(k_request_id, init_event("late"), 1, 5s));
}

// A search that waits on a tool for its whole limit holds no other stream back.
TEST_F(ResidentFrontTest, ASearchWaitingOnAToolDelaysNoOtherStream) {
    const std::string log = tmp_ / "tool.log";
    test_support::write_fake_tool(tmp_ / "tools", "kaelix-tmux", gated_tool_body(log, tmp_ / "never"));
    test_support::ResidentServer server(test_support::program_path("session-slots"), tmp_ / "cwd");
    CgiEnv waiting = env_for(0);
    waiting[2].second = "id=nowhere";
    std::optional<FastcgiConnection> stuck = server.connect();
    ASSERT_TRUE(stuck);
    ASSERT_TRUE(stuck->send_request(k_request_id, waiting));
    ASSERT_TRUE(becomes_true([&] { return lines_in(log) >= 1; }, 5s));
    std::optional<FastcgiConnection> stream = server.connect();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->send_request(k_request_id, env_for(1)));
    EXPECT_TRUE(stream->wait_for_count(k_request_id, slots_event(first_content(1)), 1, 1s));
    change(1, "[\"while the other waits\"]");
    EXPECT_TRUE(stream->wait_for_count(k_request_id, slots_event("[\"while the other waits\"]"), 1, 1s));
}

// A client that stops reading is ended alone once its queued output has stayed past the bound
// (for 10 s: a client that is only slow to take one large event is not ended); a client that
// reads goes on, and an abort on a kept connection ends its stream at once, leaving the
// connection for the next request.
TEST_F(ResidentFrontTest, AClientThatStopsReadingOrAbortsEndsOnlyItsOwnStream) {
    test_support::ResidentServer server(test_support::program_path("session-slots"), tmp_ / "cwd");
    const long pid = server.process().pid();
    const std::string big(600 * 1024, 'x');
    change(0, "[\"" + big + "\"]");
    std::optional<FastcgiConnection> reader = server.connect();
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->send_request(k_request_id, env_for(1)));
    ASSERT_TRUE(reader->wait_for_count(k_request_id, slots_event(first_content(1)), 1, 5s));
    std::optional<FastcgiConnection> silent = server.connect();
    ASSERT_TRUE(silent);
    ASSERT_TRUE(silent->send_request(k_request_id, env_for(0)));
    // The silent client reads nothing after its init event.
    ASSERT_TRUE(silent->wait_for_count(k_request_id, init_event("s0"), 1, 5s));
    const int with_silent = open_sockets(pid);
    // Each rewrite comes after the stream's 50 ms gap, so each is an event of its own: 12 MiB in all.
    for (int rewrite = 0; rewrite < 20; ++rewrite) {
        change(0, "[\"" + std::to_string(rewrite) + big + "\"]");
        std::this_thread::sleep_for(60ms);
    }
    // Nothing is read from the silent stream until the server has closed its connection.
    EXPECT_TRUE(becomes_true([&] { return open_sockets(pid) < with_silent; }, 15s));
    EXPECT_TRUE(silent->wait_closed(5s));
    change(1, "[\"still streamed\"]");
    EXPECT_TRUE(reader->wait_for_count(k_request_id, slots_event("[\"still streamed\"]"), 1, 3s));

    std::optional<FastcgiConnection> kept = server.connect();
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->send_request(k_request_id, env_for(2), true));
    ASSERT_TRUE(kept->wait_for_count(k_request_id, slots_event(first_content(2)), 1, 5s));
    ASSERT_TRUE(kept->send_abort(k_request_id));
    ASSERT_TRUE(kept->wait_end(k_request_id, 1s));
    CgiEnv bad = env_for(2);
    bad[2].second = "id=..";
    ASSERT_TRUE(kept->send_request(2, bad, true));
    ASSERT_TRUE(kept->wait_end(2, 3s));
    EXPECT_EQ(kept->answer(2).out, k_bad_id);
}

// A feed goes with its last client: the watches of its session are released.
TEST_F(ResidentFrontTest, AStreamThatEndsLeavesNoWatchBehind) {
    test_support::ResidentServer server(test_support::program_path("session-slots"), tmp_ / "cwd");
    const long pid = server.process().pid();
    const int idle = inotify_watches(pid);
    {
        std::vector<FastcgiConnection> streams;
        for (int n = 0; n < 3; ++n) {
            std::optional<FastcgiConnection> stream = server.connect();
            ASSERT_TRUE(stream);
            ASSERT_TRUE(stream->send_request(k_request_id, env_for(n)));
            ASSERT_TRUE(stream->wait_for_count(k_request_id, slots_event(first_content(n)), 1, 5s));
            streams.push_back(std::move(*stream));
        }
        EXPECT_GT(inotify_watches(pid), idle);
    }
    EXPECT_TRUE(becomes_true([&] { return inotify_watches(pid) == idle; }, 3s)) << inotify_watches(pid);
}

}  // namespace
