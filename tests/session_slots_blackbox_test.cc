// Black-box runs of session-slots: the gate, the id checks, the event bytes, the stream's
// life (late and moving sessions, changes within one second, signals, a vanished client, pings)
// and where the session-roots table looks.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "expected_answers.h"
#include "explain_run.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::CgiEnv;
using test_support::CgiProcess;
using test_support::make_dirs;
using test_support::ScopedTempDir;
using test_support::write_file;

using namespace expected_answers;

std::string program() {
    return test_support::program_path("session-slots");
}

// `env` without the variable `name`.
CgiEnv without(CgiEnv env, const std::string& name) {
    std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
    return env;
}

// Data of the n-th slots event (1-based) once it has arrived whole; nothing before `timeout`.
std::optional<std::string> slots_data(CgiProcess& stream, std::size_t n, std::chrono::milliseconds timeout = 3s) {
    return test_support::event_data(stream, k_slots_head, n, timeout);
}

// Runs `change` while the stream is stopped, so it sees the change only as a whole.
void while_stopped(CgiProcess& stream, const std::function<void()>& change) {
    stream.suspend();
    change();
    stream.resume();
}

// Renames `from` over `to`. Windows replaces no file while a reader has it open, even for the
// moment of a look, so there the rename is tried again for a while, as a writer there must.
void rename_into_place(const std::string& from, const std::string& to) {
    for (int attempt = 0;; ++attempt) {
        std::error_code error;
        std::filesystem::rename(from, to, error);
        if (!error) {
            return;
        }
        if (attempt == 200) {
            throw std::filesystem::filesystem_error("cannot rename", from, to, error);
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Writes `content` to a temporary file beside `path` and renames it over `path`.
void replace_file(const std::string& path, const std::string& content) {
    write_file(path + ".tmp", content);
    rename_into_place(path + ".tmp", path);
}

// Time from a change to the arrival of slots event n. The change is made 80 ms after event n - 1
// arrived; when a poll sent that event, the next poll would see the change only some 220 ms later.
std::optional<std::chrono::milliseconds> delay_after_poll(CgiProcess& stream, std::size_t n,
                                                          const std::function<void()>& change) {
    std::this_thread::sleep_for(80ms);
    auto changed_at = std::chrono::steady_clock::now();
    change();
    if (!stream.wait_for_count(k_slots_head, n, 3s)) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed_at);
}

// The data of the last slots event that has arrived whole; empty when none has.
std::string last_slots_data(const CgiProcess& stream) {
    const std::string& out = stream.output();
    std::size_t end = out.rfind("\n\n");
    std::size_t at = end == std::string::npos ? std::string::npos : out.rfind(k_slots_head, end);
    if (at == std::string::npos) {
        return {};
    }
    std::size_t start = at + k_slots_head.size();
    return out.substr(start, end - start);
}

// A wake comes well before the next poll would look: this bound lies far below the poll's
// 220 ms and far above a wake's few milliseconds, so a busy machine does not fail it.
constexpr auto k_wake_bound = 150ms;

class SessionSlotsTest : public ::testing::Test {
protected:
    void SetUp() override { test_support::write_fake_tool(tools, "kaelix-tmux", ""); }

    // A request admitted by the web server, with a fake tmux tool and no code-base folders,
    // so no real tool or folder of the machine takes part.
    CgiEnv env_for(const std::string& query) {
        return {{"X_AUTHENTICATED", "1"},
                {"X_USER_PERMISSIONS", "bot"},
                {"KXQ_QS_IS_RAW", "1"},
                {"QUERY_STRING", query},
                {"KAELIX_TMUX_BIN", tools + "/kaelix-tmux"},
                {"KAELIX_CODEBASES_DIR", tmp / "no-codebases"}};
    }

    // A session <root>/<id> with a meta.json and, unless `slots` is empty, a slots.json.
    void add_session(const std::string& root, const std::string& id, const std::string& slots,
                     const std::string& meta = "{}") {
        write_file(root + "/" + id + "/meta.json", meta);
        if (!slots.empty()) {
            write_file(root + "/" + id + "/slots.json", slots);
        }
    }

    // The data of the first slots event of a stream for `id` (the one `env` asks for). The same
    // search explained from a shell names the slots.json that the stream sent.
    std::optional<std::string> first_data(const CgiEnv& env, const std::string& cwd = {}, const std::string& id = "s1") {
        ScopedTempDir scratch;
        const std::string dir = cwd.empty() ? scratch.path() : cwd;
        std::optional<std::string> data;
        {
            CgiProcess stream(program(), env, dir);
            data = slots_data(stream, 1);
        }
        const test_support::Explained explained = test_support::run_explain(program(), {"--explain", id}, env, dir);
        EXPECT_EQ(explained.found, data.has_value()) << explained.out;
        if (data) {
            const std::string path = explained.result_value("slots_path");
            // Absolute as "/…", or on Windows as "Z:\…" when the search began in the current directory.
            const bool absolute = std::filesystem::path(path).has_root_directory();
            EXPECT_EQ(test_support::read_file(absolute ? path : dir + "/" + path), *data) << path;
        }
        return data;
    }

    // The slots.json of start_after_first's session.
    std::string slots() const { return tmp / "root/s1/slots.json"; }

    // A stream of session s1, alone in its root, once the first event has brought the file's
    // first content ("first"); nothing when that event did not come.
    std::unique_ptr<CgiProcess> start_after_first() {
        add_session(tmp / "root", "s1", "first");
        CgiEnv env = env_for("id=s1");
        env.emplace_back("KAELIX_SESSIONS_DIRS", tmp / "root");
        auto stream = std::make_unique<CgiProcess>(program(), env);
        return slots_data(*stream, 1) == "first" ? std::move(stream) : nullptr;
    }

    ScopedTempDir tmp;
    std::string tools = tmp / "tools";
};

struct GateCase {
    const char* what;
    CgiEnv env;
    const std::string& answer;
};

TEST_F(SessionSlotsTest, GateRoutesAndRefusals) {
    const std::string p127(127, 'p');
    const std::string p128(128, 'p');
    // An admitted request without an id gets the 400 answer, a refused one 401 or 403.
    const GateCase cases[] = {
        {"password wins over server authentication",
         {{"BOT_PASSWORD", "pw"}, {"X_AUTHENTICATED", "1"}, {"X_USER_PERMISSIONS", "admin"}}, k_bad_password},
        {"bearer, any case, spaces around", {{"BOT_PASSWORD", "pw"}, {"HTTP_AUTHORIZATION", "  bearer  pw"}}, k_bad_id},
        {"bearer with a trailing space", {{"BOT_PASSWORD", "pw"}, {"HTTP_AUTHORIZATION", "Bearer pw "}}, k_bad_password},
        {"bearer fails, header matches",
         {{"BOT_PASSWORD", "pw"}, {"HTTP_AUTHORIZATION", "Bearer pw "}, {"HTTP_X_BOT_PASSWORD", "pw"}}, k_bad_id},
        {"scheme only", {{"BOT_PASSWORD", "pw"}, {"HTTP_AUTHORIZATION", "Bearer "}}, k_bad_password},
        {"tab after the scheme", {{"BOT_PASSWORD", "pw"}, {"HTTP_AUTHORIZATION", "Bearer\tpw"}}, k_bad_password},
        {"other scheme", {{"BOT_PASSWORD", "pw"}, {"HTTP_AUTHORIZATION", "Basic pw"}}, k_bad_password},
        {"header with a space", {{"BOT_PASSWORD", "pw"}, {"HTTP_X_BOT_PASSWORD", "pw "}}, k_bad_password},
        {"query password", {{"BOT_PASSWORD", "pw"}, {"QUERY_STRING", "pwd=pw"}}, k_bad_id},
        {"empty password selects server authentication",
         {{"BOT_PASSWORD", ""}, {"X_AUTHENTICATED", "1"}, {"X_USER_PERMISSIONS", "x"}}, k_forbidden},
        {"query password of another case", {{"BOT_PASSWORD", "pw"}, {"QUERY_STRING", "pwd=PW"}}, k_bad_password},
        {"present but empty pwd", {{"BOT_PASSWORD", "pw"}, {"QUERY_STRING", "pwd="}}, k_bad_password},
        {"pwd compared on its first 127 bytes", {{"BOT_PASSWORD", p127}, {"QUERY_STRING", "pwd=" + p127 + "more"}},
         k_bad_id},
        {"128-byte password through pwd", {{"BOT_PASSWORD", p128}, {"QUERY_STRING", "pwd=" + p128}}, k_bad_password},
        {"128-byte password through the header", {{"BOT_PASSWORD", p128}, {"HTTP_X_BOT_PASSWORD", p128}}, k_bad_id},
        {"nothing at all", {}, k_unauthorized},
        {"authenticated true", {{"X_AUTHENTICATED", "true"}, {"X_USER_PERMISSIONS", "bot"}}, k_unauthorized},
        {"authenticated 0", {{"X_AUTHENTICATED", "0"}, {"X_USER_PERMISSIONS", "bot"}}, k_unauthorized},
        {"authenticated with a space", {{"X_AUTHENTICATED", "1 "}, {"X_USER_PERMISSIONS", "bot"}}, k_unauthorized},
        {"read,bot", {{"X_AUTHENTICATED", "1"}, {"X_USER_PERMISSIONS", "read,bot"}}, k_bad_id},
        {",,admin,,", {{"X_AUTHENTICATED", "1"}, {"X_USER_PERMISSIONS", ",,admin,,"}}, k_bad_id},
        {"password ignored in server mode",
         {{"X_AUTHENTICATED", "1"}, {"X_USER_PERMISSIONS", "bot"}, {"HTTP_X_BOT_PASSWORD", "x"}}, k_bad_id},
        {"Bot", {{"X_AUTHENTICATED", "1"}, {"X_USER_PERMISSIONS", "Bot"}}, k_forbidden},
        {"space before admin", {{"X_AUTHENTICATED", "1"}, {"X_USER_PERMISSIONS", "read, admin"}}, k_forbidden},
        {"empty permissions", {{"X_AUTHENTICATED", "1"}, {"X_USER_PERMISSIONS", ""}}, k_forbidden},
        {"no permissions", {{"X_AUTHENTICATED", "1"}}, k_forbidden},
    };
    for (const GateCase& c : cases) {
        test_support::CgiResult result = test_support::run_cgi(program(), c.env);
        EXPECT_EQ(result.out, c.answer) << c.what;
        EXPECT_EQ(result.exit_status, 0) << c.what;
        EXPECT_EQ(result.err, "") << c.what;
    }
}

TEST_F(SessionSlotsTest, BadIdsGetThe400AnswerAndNothingElse) {
    const std::string queries[] = {
        "",
        "id=",
        "id=&session=",
        "id=a.b",
        "id=..%2Fetc",
        "id=a%5Cb",
        "id=caf%C3%A9",
        "id=a%0Ab",
        "id=%00",
        "id=%zz",
        "id=" + std::string(121, 'a'),
        "id=" + std::string(300, 'a'),
        "id=" + std::string(test_support::longest_value(), 'a'),
        "session=a:b",
    };
    for (const std::string& query : queries) {
        test_support::CgiResult result = test_support::run_cgi(program(), env_for(query));
        EXPECT_EQ(result.out, k_bad_id) << query.substr(0, 40);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
    }
    test_support::CgiResult unset = test_support::run_cgi(program(), without(env_for(""), "QUERY_STRING"));
    EXPECT_EQ(unset.out, k_bad_id);
}

struct AcceptedIdCase {
    std::string query;
    std::string id;
};

TEST_F(SessionSlotsTest, AcceptedIdsOpenTheStreamWithTheInitEvent) {
    // The longest query this front carries.
    std::string garbage;
    while (garbage.size() < test_support::longest_value()) {
        garbage += "%%zz&=&pwd=%00&";
    }
    const AcceptedIdCase cases[] = {
        {"id=a+b%20c_d-1", "a b c_d-1"},
        {"id=" + std::string(120, 'z'), std::string(120, 'z')},
        {"id=&session=s1", "s1"},
        {"id=x&session=y", "x"},
        {"id=first&id=second", "first"},
        {"i%64=7", "7"},
        {"id=s1&" + garbage, "s1"},
    };
    for (const AcceptedIdCase& c : cases) {
        CgiProcess stream(program(), env_for(c.query));
        std::string expected = k_stream_head + init_event(c.id);
        EXPECT_TRUE(stream.wait_for_output(expected, 3s)) << c.query.substr(0, 40);
        EXPECT_EQ(stream.output().substr(0, expected.size()), expected);
    }
}

struct FileShapeCase {
    std::string file;
    std::string data;
};

TEST_F(SessionSlotsTest, SlotsEventBytesForEachFileShape) {
    const FileShapeCase cases[] = {
        {"x\ny\n", "x y"},
        {"{\"slots\":[1,2]}\r\n", "{\"slots\":[1,2]}"},
        {"x\n\n", "x "},
        {"", ""},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    std::string root = tmp / "root";
    for (const FileShapeCase& c : cases) {
        make_dirs(root + "/s1");
        write_file(root + "/s1/meta.json", "{}");
        write_file(root + "/s1/slots.json", c.file);
        CgiEnv env = env_for("id=s1");
        env.emplace_back("KAELIX_SESSIONS_DIRS", root);
        CgiProcess stream(program(), env);
        ASSERT_EQ(slots_data(stream, 1), c.data);
        EXPECT_EQ(stream.output(), k_stream_head + init_event("s1") + k_slots_head + c.data + "\n\n");
        EXPECT_EQ(stream.error_output(), "");
    }
}

TEST_F(SessionSlotsTest, SessionThatAppearsLaterIsStreamedOnceFound) {
    std::string root = tmp / "root";
    CgiEnv env = env_for("id=s1");
    env.emplace_back("KAELIX_SESSIONS_DIRS", root);
    CgiProcess stream(program(), env);
    ASSERT_TRUE(stream.wait_for_output(init_event("s1"), 3s));
    EXPECT_FALSE(stream.wait_for_output(k_slots_head, 700ms));
    add_session(root, "s1", "late");
    EXPECT_EQ(slots_data(stream, 1), "late");
}

TEST_F(SessionSlotsTest, SessionThatMovesIsStreamedFromItsNewPlace) {
    std::string first = tmp / "first";
    std::string second = tmp / "second";
    add_session(second, "s1", "old place");
    CgiEnv env = env_for("id=s1");
    env.emplace_back("KAELIX_SESSIONS_DIRS", first + ";" + second);
    CgiProcess stream(program(), env);
    ASSERT_EQ(slots_data(stream, 1), "old place");
    add_session(first, "s1", "new place");
    EXPECT_EQ(slots_data(stream, 2), "new place");
}

struct EarlierRootCase {
    const char* what;
    std::function<void(const std::string& first)> change;
};

TEST_F(SessionSlotsTest, SessionThatAppearsInAnEarlierRootLongAfterTheStartIsFoundAtTheNextRound) {
    const EarlierRootCase cases[] = {
        {"made in the earlier root", [this](const std::string& first) { add_session(first, "s1", "new place"); }},
        {"the earlier root replaced by one that holds it",
         [this](const std::string& first) {
             add_session(first + "-new", "s1", "new place");
             std::filesystem::rename(first, first + "-old");
             std::filesystem::rename(first + "-new", first);
         }},
    };
    int round = 0;
    for (const EarlierRootCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string first = tmp / ("first" + std::to_string(++round));
        std::string second = tmp / ("second" + std::to_string(round));
        make_dirs(first);
        add_session(second, "s1", "old place");
        CgiEnv env = env_for("id=s1");
        env.emplace_back("KAELIX_SESSIONS_DIRS", first + ";" + second);
        CgiProcess stream(program(), env);
        ASSERT_EQ(slots_data(stream, 1), "old place");
        // Long enough for a locator run that finds nothing changed since the one before.
        std::this_thread::sleep_for(3500ms);
        c.change(first);
        // The next locator run, 1.5 s at most after the change, finds it.
        EXPECT_EQ(slots_data(stream, 2, 2500ms), "new place");
    }
}

TEST_F(SessionSlotsTest, ChangesWithinOneSecondAreAllSent) {
    std::string root = tmp / "root";
    std::string slots = root + "/s1/slots.json";
    const std::int64_t second = 1700000000;
    add_session(root, "s1", "one");
    test_support::set_mtime(slots, second);
    CgiEnv env = env_for("id=s1");
    env.emplace_back("KAELIX_SESSIONS_DIRS", root);
    CgiProcess stream(program(), env);
    ASSERT_EQ(slots_data(stream, 1), "one");

    // Rewritten in place with another length, same whole-second time.
    while_stopped(stream, [&] {
        write_file(slots, "three");
        test_support::set_mtime(slots, second);
    });
    ASSERT_EQ(slots_data(stream, 2), "three");

    // Replaced by another file of the same length and the same time.
    while_stopped(stream, [&] {
        write_file(slots + ".new", "seven");
        test_support::set_mtime(slots + ".new", second);
        rename_into_place(slots + ".new", slots);
    });
    ASSERT_EQ(slots_data(stream, 3), "seven");

    EXPECT_FALSE(stream.wait_for_count(k_slots_head, 4, 1s));
}

struct StopCase {
    int signal_number;
    const char* name;
};

TEST_F(SessionSlotsTest, StopSignalEndsTheStreamQuicklyWithStatusZero) {
    std::string root = tmp / "root";
    add_session(root, "s1", "x");
    for (StopCase c : {StopCase{SIGTERM, "SIGTERM"}, StopCase{SIGINT, "SIGINT"}}) {
        CgiEnv env = env_for("id=s1");
        env.emplace_back("KAELIX_SESSIONS_DIRS", root);
        CgiProcess stream(program(), env);
        ASSERT_EQ(slots_data(stream, 1), "x");
        std::string before = stream.output();
        stream.send_signal(c.signal_number);
        EXPECT_EQ(stream.wait_exit(500ms), 0) << c.name;
        EXPECT_EQ(stream.output(), before) << c.name;
        EXPECT_EQ(stream.error_output(), "");
    }
}

TEST_F(SessionSlotsTest, ClientGoneIsNoticedAtTheNextEvent) {
    SKIP_UNLESS_CGI_FRONT("the CGI process ends once its client has gone; a resident server drops the request unseen");
    std::string root = tmp / "root";
    add_session(root, "s1", "x");
    CgiEnv env = env_for("id=s1");
    env.emplace_back("KAELIX_SESSIONS_DIRS", root);
    CgiProcess stream(program(), env);
    ASSERT_EQ(slots_data(stream, 1), "x");
    stream.close_output();
    write_file(root + "/s1/slots.json", "changed");
    EXPECT_EQ(stream.wait_exit(3s), 0);
}

struct PingCase {
    const char* clock;
    CgiEnv extra;
};

TEST_F(SessionSlotsTest, PingsFollowFifteenSilentSecondsWhateverTheWallClockDoes) {
    // A slots.json that is a directory: nothing but pings may follow the init event.
    std::string root = tmp / "root";
    add_session(root, "s1", "");
    make_dirs(root + "/s1/slots.json");
    std::vector<PingCase> cases = {{"steady wall clock", {}}};
    // The clock is preloaded through the environment, which only a CGI process starts with.
    if (!std::string_view(KX_WALL_CLOCK_BACK).empty() && test_support::test_front() == test_support::Front::cgi) {
        cases.push_back({"wall clock stepped back an hour",
                         {{"LD_PRELOAD", KX_WALL_CLOCK_BACK}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}}});
    }
    // The streams run side by side, so the cases share one wait.
    std::vector<std::unique_ptr<CgiProcess>> streams;
    for (const PingCase& c : cases) {
        CgiEnv env = env_for("id=s1");
        env.emplace_back("KAELIX_SESSIONS_DIRS", root);
        env.insert(env.end(), c.extra.begin(), c.extra.end());
        streams.push_back(std::make_unique<CgiProcess>(program(), env));
        ASSERT_TRUE(streams.back()->wait_for_output(init_event("s1"), 3s)) << c.clock;
    }
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(started + 13s);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_FALSE(streams[i]->wait_for_output(k_ping, 1ms)) << cases[i].clock << ": ping before 13 s";
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto left = started + 17s - std::chrono::steady_clock::now();
        auto wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), 1ms);
        EXPECT_TRUE(streams[i]->wait_for_output(k_ping, wait)) << cases[i].clock;
        EXPECT_EQ(streams[i]->output(), k_stream_head + init_event("s1") + k_ping) << cases[i].clock;
    }
}

TEST_F(SessionSlotsTest, HomeSessionsBeforeCurrentDirectoryAndAfterTheSetting) {
    std::string home = tmp / "home";
    std::string work = tmp / "work";
    std::string setting = tmp / "setting";
    add_session(home + "/.kaelix/sessions", "s1", "home");
    add_session(work + "/.kaelix/sessions", "s1", "cwd");
    add_session(setting, "s1", "setting");

    CgiEnv env = env_for("id=s1");
    env.emplace_back("HOME", home);
    EXPECT_EQ(first_data(env, work), "home");
    env.emplace_back("KAELIX_SESSIONS_DIR", setting);
    EXPECT_EQ(first_data(env, work), "setting");
    EXPECT_EQ(first_data(env_for("id=s1"), work), "cwd");
}

// A bot cache file is read only from a folder that no other account may write to; a folder
// that is a link is refused on POSIX.
TEST_F(SessionSlotsTest, BotCacheIsReadOnlyFromAFolderNobodyElseMayWrite) {
    add_session(tmp / "cached/.kaelix/sessions", "s1", "from the cached worktree");
    add_session(tmp / "roots", "s1", "from the root");
    CgiEnv env = env_for("id=s1");
    env.emplace_back("KAELIX_SESSIONS_DIR", tmp / "roots");
    auto cache_in = [&](const std::string& folder) {
        write_file(folder + "/s1.dir", tmp / "cached");
        CgiEnv with_cache = env;
        with_cache.emplace_back("KX_BOT_CACHE_DIR", folder);
        return with_cache;
    };
    EXPECT_EQ(first_data(cache_in(tmp / "own")), "from the cached worktree");
    const CgiEnv shared = cache_in(tmp / "shared");
    test_support::let_everyone_write(tmp / "shared");
    EXPECT_EQ(first_data(shared), "from the root");
    if (!test_support::k_windows) {
        std::filesystem::create_directory_symlink(tmp / "own", tmp / "link");
        EXPECT_EQ(first_data(cache_in(tmp / "link")), "from the root");
    }
}

TEST_F(SessionSlotsTest, UserProfileStandsInForAnEmptyHome) {
    add_session(tmp / "profile/.kaelix/sessions", "s1", "profile");
    CgiEnv env = env_for("id=s1");
    env.emplace_back("HOME", "");
    env.emplace_back("USERPROFILE", tmp / "profile");
    EXPECT_EQ(first_data(env), "profile");
}

TEST_F(SessionSlotsTest, CodeBaseCheckoutsBeforeTheirWorktrees) {
    std::string codebases = tmp / "cb";
    add_session(codebases + "/.worktrees/feat/.kaelix/sessions", "s1", "worktree");
    CgiEnv env = without(env_for("id=s1"), "KAELIX_CODEBASES_DIR");
    env.emplace_back("KAELIX_CODEBASES_DIR", tmp / "elsewhere; " + codebases + "/");
    EXPECT_EQ(first_data(env), "worktree");
    add_session(codebases + "/proj/.kaelix/sessions", "s1", "checkout");
    EXPECT_EQ(first_data(env), "checkout");
}

// Where file names tell letter case apart, checkouts named Proj and proj are two folders, each
// with its own sessions.
TEST_F(SessionSlotsTest, CheckoutsThatDifferOnlyInLetterCaseAreBothSearched) {
    if (test_support::k_windows) {
        GTEST_SKIP() << "one folder where file names ignore letter case";
    }
    std::string codebases = tmp / "cb";
    add_session(codebases + "/Proj/.kaelix/sessions", "upper", "in Proj");
    add_session(codebases + "/proj/.kaelix/sessions", "lower", "in proj");
    for (const auto& [id, data] : {std::pair{"upper", "in Proj"}, std::pair{"lower", "in proj"}}) {
        CgiEnv env = without(env_for(std::string("id=") + id), "KAELIX_CODEBASES_DIR");
        env.emplace_back("KAELIX_CODEBASES_DIR", codebases);
        EXPECT_EQ(first_data(env, {}, id), data) << id;
    }
}

// One search reads at most 64 MiB of meta.json: from a root whose files do not all fit it takes
// no session, even where one of them would have matched. A stream keeps what it read of each file
// while the file is unchanged, so its next searches read only the rest and find the session.
TEST_F(SessionSlotsTest, SearchReadsAtMost64MiBOfMetaFilesAndAStreamReadsOnlyTheRest) {
    struct Case {
        int large_sessions;
        bool found_by_one_search;
    };
    for (const Case& c : {Case{200, true}, Case{300, false}}) {
        SCOPED_TRACE(c.large_sessions);
        const std::string sessions = tmp / ("sessions" + std::to_string(c.large_sessions));
        for (int i = 0; i < c.large_sessions; ++i) {
            // 256 KiB each, the most a meta.json may hold; sparse, so only reading them costs.
            const std::string meta = sessions + "/large" + std::to_string(i) + "/meta.json";
            write_file(meta, R"({"cwd":"/elsewhere/other"})");
            std::filesystem::resize_file(meta, 256 * 1024);
        }
        add_session(sessions, "matching", "matched", R"({"cwd":"/elsewhere/budget"})");
        CgiEnv env = env_for("id=budget");
        env.emplace_back("KAELIX_SESSIONS_DIRS", sessions);
        if (c.found_by_one_search) {
            EXPECT_EQ(first_data(env, {}, "budget"), "matched");
            continue;
        }
        const test_support::Explained explained = test_support::run_explain(program(), {"--explain", "budget"}, env);
        EXPECT_FALSE(explained.found);
        EXPECT_NE(explained.out.find("do not all fit in its share of the 64 MiB"), std::string::npos) << explained.out;
        // A file is read again until it is two seconds older than the read, then kept.
        CgiProcess stream(program(), env);
        EXPECT_EQ(slots_data(stream, 1, 10s), "matched");
    }
}

TEST_F(SessionSlotsTest, RecordedCwdRedirectsTheSessionsDirectory) {
    std::string worktree = tmp / "w/proj";
    add_session(tmp / "root", "s1", "root", R"({"cwd":")" + worktree + R"("})");
    add_session(worktree + "/.kaelix/sessions", "s1", "redirected");
    CgiEnv env = env_for("id=s1");
    env.emplace_back("KAELIX_SESSIONS_DIRS", tmp / "root");
    EXPECT_EQ(first_data(env), "redirected");
}

TEST_F(SessionSlotsTest, DefaultCodeBasesComeFromTheUserProfile) {
    add_session(tmp / "profile/Projects/proj/.kaelix/sessions", "s1", "projects");
    CgiEnv env = without(env_for("id=s1"), "KAELIX_CODEBASES_DIR");
    env.emplace_back("USERPROFILE", tmp / "profile");
    EXPECT_EQ(first_data(env), "projects");
}

TEST_F(SessionSlotsTest, DefaultCodeBasesWithoutAProfileAreTheDriveFoldersOnWindowsOnly) {
    // The project and the session are named after this test's own folder: on Windows the drive
    // folders are the machine's, and no other test's search may meet them there. On POSIX
    // "D:\codebases" could only be a folder inside the current one, which is never looked at.
    test_support::FixedFolders fixed(tmp);
    const std::string name = std::filesystem::path(tmp.path()).filename().string();
    add_session(fixed.path("D:\\codebases", name + "/.kaelix/sessions"), name, "drive d");
    CgiEnv env = without(env_for("id=" + name), "KAELIX_CODEBASES_DIR");
    EXPECT_EQ(first_data(env, tmp.path(), name),
              test_support::k_windows ? std::optional<std::string>("drive d") : std::nullopt);
}

TEST_F(SessionSlotsTest, ConfigToolBesideTheTmuxToolIsAskedOncePerKey) {
    test_support::write_fake_tool(tools, "kaelix-config.exe", "");
    std::string home = tmp / "home";
    make_dirs(home + "/.kaelix/sessions");
    CgiEnv env = without(env_for("id=s1"), "KAELIX_CODEBASES_DIR");
    env.emplace_back("HOME", home);
    CgiProcess stream(program(), env);
    ASSERT_TRUE(stream.wait_for_output(init_event("s1"), 3s));
    // The session is missing, so every poll locates again until it appears.
    EXPECT_FALSE(stream.wait_for_output(k_slots_head, 1200ms));
    add_session(home + "/.kaelix/sessions", "s1", "found");
    ASSERT_EQ(slots_data(stream, 1), "found");
    ASSERT_EQ(test_support::fake_tool_runs(tools, "kaelix-config.exe"), 2);
    EXPECT_EQ(test_support::fake_tool_argv(tools, "kaelix-config.exe", 0),
              (std::vector<std::string>{"--get", "KAELIX_CODEBASES_DIR"}));
    EXPECT_EQ(test_support::fake_tool_argv(tools, "kaelix-config.exe", 1),
              (std::vector<std::string>{"--get", "TMUX_REMOTE_BASE"}));
}

TEST_F(SessionSlotsTest, ConfigToolValueIsTheCodeBaseListAndIsAskedOnce) {
    std::string codebases = tmp / "configured";
    make_dirs(codebases);
    test_support::write_fake_tool(
        tools, "kaelix-config.exe",
        "if [ \"$2\" = KAELIX_CODEBASES_DIR ]; then printf '%s\\r\\nsecond line\\n' '" + codebases + "'; fi");
    CgiEnv env = without(env_for("id=s1"), "KAELIX_CODEBASES_DIR");
    CgiProcess stream(program(), env);
    ASSERT_TRUE(stream.wait_for_output(init_event("s1"), 3s));
    EXPECT_FALSE(stream.wait_for_output(k_slots_head, 1200ms));
    add_session(codebases + "/proj/.kaelix/sessions", "s1", "configured");
    ASSERT_EQ(slots_data(stream, 1), "configured");
    EXPECT_EQ(test_support::fake_tool_runs(tools, "kaelix-config.exe"), 1);
}

struct WriterCase {
    const char* what;
    std::function<void(const std::string& path, const std::string& content)> write;
};

TEST_F(SessionSlotsTest, NewVersionReachesTheStreamBeforeTheNextPoll) {
    const WriterCase cases[] = {
        {"renamed into place", replace_file},
        {"closed after writing in place", write_file},
    };
    int round = 0;
    for (const WriterCase& c : cases) {
        std::string root = tmp / ("root" + std::to_string(++round));
        add_session(root, "s1", "first");
        CgiEnv env = env_for("id=s1");
        env.emplace_back("KAELIX_SESSIONS_DIRS", root);
        CgiProcess stream(program(), env);
        ASSERT_EQ(slots_data(stream, 1), "first") << c.what;
        auto delay = delay_after_poll(stream, 2, [&] { c.write(root + "/s1/slots.json", "second"); });
        ASSERT_TRUE(delay.has_value()) << c.what;
        EXPECT_LT(*delay, k_wake_bound) << c.what;
        EXPECT_EQ(slots_data(stream, 2), "second") << c.what;
    }
}

// A file written in place goes out only once its writer has closed it, woken by the close: soon
// after the last event, and long after it, when the hold counts from the writer's start (a file
// just emptied by a writer that has not yet written it again is never sent empty).
TEST_F(SessionSlotsTest, FileWrittenInPlaceIsSentOnlyOnceClosed) {
    if (test_support::k_windows) {
        GTEST_SKIP() << "Windows reports no writer's close: a file written in place may go out in parts";
    }
    struct Case {
        const char* name;
        // From the first event to the writer's start.
        std::chrono::milliseconds quiet;
        // Each written through to the file, then left so for its pause.
        std::vector<std::pair<std::string, std::chrono::milliseconds>> pieces;
    };
    const std::vector<Case> cases = {
        // Pauses between the pieces, all before the next poll.
        {"in pieces, soon after the last event", 60ms, {{"{\"slots\":", 40ms}, {"[1,2,", 40ms}, {"3]}", 40ms}}},
        // Emptied and left so across two polls, then written and closed.
        {"emptied long after the last event", 1200ms, {{"", 700ms}, {"{\"slots\":[4]}", 0ms}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CgiProcess> running = start_after_first();
        ASSERT_NE(running, nullptr);
        CgiProcess& stream = *running;
        std::this_thread::sleep_for(c.quiet);
        std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(slots().c_str(), "wb"), std::fclose);
        ASSERT_NE(file, nullptr);
        std::string written;
        for (const auto& [piece, pause] : c.pieces) {
            std::fputs(piece.c_str(), file.get());
            std::fflush(file.get());
            written += piece;
            EXPECT_FALSE(stream.wait_for_count(k_slots_head, 2, pause)) << "sent while open, after " << written;
        }
        auto closed_at = std::chrono::steady_clock::now();
        file.reset();
        ASSERT_TRUE(stream.wait_for_count(k_slots_head, 2, 3s));
        EXPECT_LT(std::chrono::steady_clock::now() - closed_at, k_wake_bound);
        EXPECT_EQ(slots_data(stream, 2), written);
    }
}

// A writer that emptied the file before the stream watched it (a stream that starts, or
// follows its session to a new place, just then) is not seen by the new watch: the file is still
// not sent empty, but once its writer has closed it.
TEST_F(SessionSlotsTest, FileEmptiedBeforeTheStreamWatchedItIsSentOnceClosed) {
    if (test_support::k_windows) {
        GTEST_SKIP() << "Windows reports no writer's close: a file written in place may go out in parts";
    }
    std::string root = tmp / "root";
    add_session(root, "s1", "first");
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen((root + "/s1/slots.json").c_str(), "wb"), std::fclose);
    ASSERT_NE(file, nullptr);
    CgiEnv env = env_for("id=s1");
    env.emplace_back("KAELIX_SESSIONS_DIRS", root);
    CgiProcess stream(program(), env);
    ASSERT_TRUE(stream.wait_for_output(init_event("s1"), 3s));
    EXPECT_FALSE(stream.wait_for_output(k_slots_head, 300ms)) << "sent empty while its writer had it open";
    std::fputs("final", file.get());
    file.reset();
    EXPECT_EQ(slots_data(stream, 1), "final");
}

// The system reports a truncation only once it is done, while a reader already finds the file
// empty: a file emptied through a link in another folder, which no notification of the watched
// folder tells of, stands for one whose truncation is still under way. Long after the last
// event it is still not sent empty, but once written again; a file truly left empty goes out
// once the hold has ended.
TEST_F(SessionSlotsTest, FileFoundEmptyWithNoWriterReportedIsHeldForAWriter) {
    if (test_support::k_windows) {
        GTEST_SKIP() << "Windows reports no writer at work: every poll sends what it finds";
    }
    struct Case {
        const char* name;
        // Written through the link after the hold would have let the empty file go.
        const char* written;
    };
    const Case cases[] = {{"written again", "final"}, {"left empty", ""}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = tmp / ("root" + std::to_string(++round));
        add_session(root, "s1", "first");
        const std::string unseen = tmp / ("link" + std::to_string(round));
        std::filesystem::create_hard_link(root + "/s1/slots.json", unseen);
        CgiEnv env = env_for("id=s1");
        env.emplace_back("KAELIX_SESSIONS_DIRS", root);
        CgiProcess stream(program(), env);
        ASSERT_EQ(slots_data(stream, 1), "first");
        // Past the hold of a new watch, so only the look's own finding holds the file back.
        std::this_thread::sleep_for(1200ms);
        std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(unseen.c_str(), "wb"), std::fclose);
        ASSERT_NE(file, nullptr);
        EXPECT_FALSE(stream.wait_for_count(k_slots_head, 2, 700ms)) << "sent empty while no writer was reported";
        std::fputs(c.written, file.get());
        file.reset();
        EXPECT_EQ(slots_data(stream, 2), c.written);
    }
}

// No close ever comes: a poll after the writer has been quiet for a second sends the file, also
// when the writer made it anew where the old one was removed, so no look may keep to the old one.
TEST_F(SessionSlotsTest, WriterThatKeepsTheFileOpenIsStreamedOnceQuiet) {
    const struct {
        const char* what;
        bool removed_first;
    } cases[] = {{"written over", false}, {"made anew", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<CgiProcess> running = start_after_first();
        ASSERT_NE(running, nullptr);
        CgiProcess& stream = *running;
        if (c.removed_first) {
            std::filesystem::remove(slots());
        }
        std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(slots().c_str(), "wb"), std::fclose);
        ASSERT_NE(file, nullptr);
        std::fputs("kept open", file.get());
        std::fflush(file.get());
        ASSERT_TRUE(stream.wait_for_count(k_slots_head, 2, 3s));
        EXPECT_EQ(slots_data(stream, 2), "kept open");
    }
}

// A writer that keeps the file open and rewrites it in place (a write, then a truncation) every
// 400 ms never falls quiet: it gets about one event a second while it writes, then its final
// content.
TEST_F(SessionSlotsTest, WriterThatNeverGoesQuietGetsAboutOneEventASecond) {
    if (test_support::k_windows) {
        GTEST_SKIP() << "Windows reports no writer at work: every poll sends what it finds";
    }
    std::unique_ptr<CgiProcess> running = start_after_first();
    ASSERT_NE(running, nullptr);
    CgiProcess& stream = *running;
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(slots().c_str(), "r+b"), std::fclose);
    ASSERT_NE(file, nullptr);
    // Written through at the start of the file, then cut to its length by name: nothing closes it.
    auto rewrite = [&](const std::string& content) {
        std::rewind(file.get());
        ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file.get()), content.size());
        ASSERT_EQ(std::fflush(file.get()), 0);
        std::filesystem::resize_file(slots(), content.size());
    };
    auto started = std::chrono::steady_clock::now();
    for (int i = 10; i < 21; ++i) {
        rewrite("version " + std::to_string(i));
        stream.wait_for_output("\x01never", 400ms);
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    std::size_t events = 1;
    for (std::optional<std::string> data; (data = slots_data(stream, events + 1, 0ms)); ++events) {
        EXPECT_TRUE(data->starts_with("version ")) << *data;
    }
    // Besides the first event: one at most about every second of writing, and not none.
    EXPECT_GE(events - 1, 2U) << "in " << (elapsed / 1ms) << " ms";
    EXPECT_LE(events - 1, static_cast<std::size_t>(elapsed / 1s) + 1) << "in " << (elapsed / 1ms) << " ms";
    rewrite("final");
    for (int i = 0; i < 60 && last_slots_data(stream) != "final"; ++i) {
        stream.wait_for_output("\x01never", 50ms);
    }
    EXPECT_EQ(last_slots_data(stream), "final");
}

TEST_F(SessionSlotsTest, WatchFollowsTheSessionWhenItMoves) {
    std::string first = tmp / "first";
    std::string second = tmp / "second";
    add_session(second, "s1", "old place");
    CgiEnv env = env_for("id=s1");
    env.emplace_back("KAELIX_SESSIONS_DIRS", first + ";" + second);
    CgiProcess stream(program(), env);
    ASSERT_EQ(slots_data(stream, 1), "old place");
    add_session(first, "s1", "new place");
    // Found by the locator run of a poll, which also sent the event.
    ASSERT_EQ(slots_data(stream, 2), "new place");
    if (const std::optional<int> watches = test_support::file_watches(stream.pid())) {
        EXPECT_EQ(*watches, 1);
    }
    auto delay = delay_after_poll(stream, 3, [&] {
        write_file(second + "/s1/slots.json", "left behind");
        replace_file(first + "/s1/slots.json", "changed at the new place");
    });
    ASSERT_TRUE(delay.has_value());
    EXPECT_LT(*delay, k_wake_bound);
    EXPECT_EQ(slots_data(stream, 3), "changed at the new place");
}

struct PollOnlyCase {
    const char* setting;
    int watches;
};

TEST_F(SessionSlotsTest, PollOnlySettingDropsTheWatchAndPollingStillDelivers) {
    const PollOnlyCase cases[] = {{nullptr, 1}, {"1", 0}, {"0", 1}, {"", 1}};
    int round = 0;
    for (const PollOnlyCase& c : cases) {
        std::string what = c.setting == nullptr ? "unset" : "'" + std::string(c.setting) + "'";
        std::string root = tmp / ("root" + std::to_string(++round));
        add_session(root, "s1", "first");
        CgiEnv env = env_for("id=s1");
        env.emplace_back("KAELIX_SESSIONS_DIRS", root);
        if (c.setting != nullptr) {
            env.emplace_back("KAELIX_SLOTS_POLL_ONLY", c.setting);
        }
        CgiProcess stream(program(), env);
        ASSERT_EQ(slots_data(stream, 1), "first") << what;
        if (const std::optional<int> watches = test_support::file_watches(stream.pid())) {
            EXPECT_EQ(*watches, c.watches) << what;
        }
        write_file(root + "/s1/slots.json", "second");
        EXPECT_EQ(slots_data(stream, 2, 1s), "second") << what;
    }
}

TEST_F(SessionSlotsTest, ClientThatLeavesEndsTheProgramAtOnce) {
    SKIP_UNLESS_CGI_FRONT("the CGI process ends once its client has gone; a resident server drops the request unseen");
    std::string root = tmp / "root";
    add_session(root, "s1", "x");
    for (const char* poll_only : {"0", "1"}) {
        CgiEnv env = env_for("id=s1");
        env.emplace_back("KAELIX_SESSIONS_DIRS", root);
        env.emplace_back("KAELIX_SLOTS_POLL_ONLY", poll_only);
        CgiProcess stream(program(), env);
        ASSERT_EQ(slots_data(stream, 1), "x");
        // Nothing more is written: only the closed output can end it before the next ping.
        stream.close_output();
        EXPECT_EQ(stream.wait_exit(1s), 0) << "poll only: " << poll_only;
        EXPECT_EQ(stream.error_output(), "");
    }
}

TEST_F(SessionSlotsTest, RapidClosesGetAtMostOneEventPer50MsAndTheFinalContent) {
    std::unique_ptr<CgiProcess> running = start_after_first();
    ASSERT_NE(running, nullptr);
    CgiProcess& stream = *running;
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
        write_file(slots(), "version " + std::to_string(i));
        std::this_thread::sleep_for(3ms);
    }
    write_file(slots(), "final");
    for (int i = 0; i < 40 && last_slots_data(stream) != "final"; ++i) {
        stream.wait_for_output("\x01never", 50ms);
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(last_slots_data(stream), "final");
    std::size_t events = 0;
    for (std::size_t at = stream.output().find(k_slots_head); at != std::string::npos;
         at = stream.output().find(k_slots_head, at + 1)) {
        ++events;
    }
    // The first event, then at most one per 50 ms since the writer began.
    EXPECT_LE(events - 1, static_cast<std::size_t>(elapsed / 50ms) + 1) << events << " in " << (elapsed / 1ms);
    EXPECT_GE(events, 3U) << "a writer that keeps closing the file is streamed while it writes";
}

}  // namespace
