// Many requests at once on one resident session-slots process (`session-slots --fastcgi`): the
// streams of different sessions side by side, each following its own session only.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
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

}  // namespace
