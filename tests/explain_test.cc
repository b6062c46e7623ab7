// Explain mode of both programs, run from a shell: for each way a session or a node is found (or
// not), the explained result is what a request streams or relays, the stage that found it reports,
// nothing is written or called that a request would not need, no secret is printed, and a request
// can never reach explain mode.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_answers.h"
#include "explain_run.h"
#include "fixture_server.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test_servers::FixtureServer;
using test_servers::RecordedRequest;
using test_support::CgiEnv;
using test_support::CgiProcess;
using test_support::Explained;
using test_support::make_dirs;
using test_support::ScopedTempDir;
using test_support::write_file;

using namespace expected_answers;
const std::string k_secret_password = "pw-Secret-4711";
const std::string k_secret_token = "tok.Secret.4712";
const std::string k_secret_cookie_token = "cookie.Secret.4713";

std::string slots_program() {
    return test_support::program_path("session-slots");
}

std::string metrics_program() {
    return test_support::program_path("node-metrics");
}

// The data of the first slots event of a request for `id`; nothing when none comes within `wait`.
std::optional<std::string> streamed_data(const CgiEnv& env, const std::string& id, const std::string& cwd,
                                         std::chrono::milliseconds wait) {
    CgiEnv request = env;
    request.emplace_back("X_AUTHENTICATED", "1");
    request.emplace_back("X_USER_PERMISSIONS", "bot");
    request.emplace_back("QUERY_STRING", "id=" + id);
    CgiProcess stream(slots_program(), request, cwd);
    if (!stream.wait_for_output(k_slots_head, wait)) {
        return std::nullopt;
    }
    const std::size_t start = stream.output().find(k_slots_head) + k_slots_head.size();
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (stream.output().find("\n\n", start) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        stream.wait_for_output("\x01never", 50ms);
    }
    return stream.output().substr(start, stream.output().find("\n\n", start) - start);
}

// True when `text` holds none of the secrets the tests hand the programs.
bool holds_no_secret(const std::string& text) {
    for (const std::string& secret : {k_secret_password, k_secret_token, k_secret_cookie_token}) {
        if (text.find(secret) != std::string::npos) {
            return false;
        }
    }
    return true;
}

// Every secret a request may carry, as the web server would set it.
void add_secrets(CgiEnv& env) {
    env.emplace_back("BOT_PASSWORD", k_secret_password);
    env.emplace_back("HTTP_X_BOT_PASSWORD", k_secret_password);
    env.emplace_back("HTTP_AUTHORIZATION", "Bearer " + k_secret_token);
    env.emplace_back("HTTP_COOKIE", "theme=dark; kx_token=" + k_secret_cookie_token);
}

// Folders and settings of one session search: no real tool or folder of the machine takes part.
struct SessionSandbox {
    SessionSandbox() {
        test_support::write_fake_tool(tools, "kaelix-tmux", "");
        make_dirs(work);
    }

    CgiEnv base_env() const {
        return {{"KAELIX_TMUX_BIN", tools + "/kaelix-tmux"}, {"KAELIX_CODEBASES_DIR", tmp / "no-codebases"}};
    }

    // A session <sessions>/<name> whose slots.json holds its own path, so a streamed event names it.
    std::string add_session(const std::string& sessions, const std::string& name, const std::string& meta = "{}") {
        const std::string slots = sessions + "/" + name + "/slots.json";
        write_file(sessions + "/" + name + "/meta.json", meta);
        write_file(slots, slots);
        return slots;
    }

    // A worktree whose one session names `tmux` as its tmux session.
    std::string worktree_with_session(const std::string& worktree, const std::string& tmux) {
        return add_session(worktree + "/.kaelix/sessions", "a", R"({"tmux_session":")" + tmux + R"("})");
    }

    // A registry tool that names `worktree` for the tmux session `name`.
    void registry_names(const std::string& name, const std::string& worktree) {
        test_support::write_fake_tool(tools, "kaelix-tmux",
                                      R"(printf '{"sessions":[{"name":"%s","worktree":"%s"}]}' ')" + name + "' '" +
                                          worktree + "'");
    }

    // A cache folder of this user's own, closed to everybody else.
    std::string private_cache() {
        const std::string cache = tmp / "cache";
        make_dirs(cache);
        ::chmod(cache.c_str(), 0700);
        return cache;
    }

    Explained explain(const std::string& id, const CgiEnv& env, std::chrono::milliseconds timeout = 30s) const {
        return test_support::run_explain(slots_program(), {"--explain", id}, env, work, timeout);
    }

    ScopedTempDir tmp;
    std::string tools = tmp / "tools";
    std::string work = tmp / "work";
};

// One way of finding a session: what the test plants, and the stage that must report the find.
struct SessionScenario {
    const char* name;
    std::string id;
    const char* finding_stage;  // nullptr: not found
    // Plants the files and adds the settings; the slots path a request must stream, or empty.
    std::function<std::string(SessionSandbox&, CgiEnv&)> plant;
};

TEST(ExplainSession, ExplainedSlotsPathIsTheOneARequestStreams) {
    const std::vector<SessionScenario> scenarios = {
        {"worktree pointer file", "s1", "pointer files",
         [](SessionSandbox& s, CgiEnv& env) {
             env.emplace_back("TMUX_WORKTREE_BASE", s.tmp / "empty-base;" + s.tmp / "base");
             write_file(s.tmp / "base/.sessions/s1", "header\n" + s.tmp / "wt\n");
             return s.worktree_with_session(s.tmp / "wt", "s1");
         }},
        {"bot cache", "s1", "bot cache",
         [](SessionSandbox& s, CgiEnv& env) {
             const std::string cache = s.private_cache();
             write_file(cache + "/s1.dir", s.tmp / "cached-wt");
             env.emplace_back("KX_BOT_CACHE_DIR", cache);
             return s.worktree_with_session(s.tmp / "cached-wt", "s1");
         }},
        {"direct lookup in the configured roots, the earlier root wins", "s1", "direct lookup",
         [](SessionSandbox& s, CgiEnv& env) {
             env.emplace_back("KAELIX_SESSIONS_DIRS", s.tmp / "r0;" + s.tmp / "r1;" + s.tmp / "r2");
             s.add_session(s.tmp / "r2", "s1");
             return s.add_session(s.tmp / "r1", "s1");
         }},
        {"direct lookup in the home sessions", "s1", "direct lookup",
         [](SessionSandbox& s, CgiEnv& env) {
             env.emplace_back("HOME", s.tmp / "home");
             return s.add_session(s.tmp / "home/.kaelix/sessions", "s1");
         }},
        {"direct lookup in a code-base worktree", "s1", "direct lookup",
         [](SessionSandbox& s, CgiEnv& env) {
             std::erase_if(env, [](const auto& entry) { return entry.first == "KAELIX_CODEBASES_DIR"; });
             env.emplace_back("KAELIX_CODEBASES_DIR", s.tmp / "cb");
             make_dirs(s.tmp / "cb/other/.kaelix/sessions");
             return s.add_session(s.tmp / "cb/.worktrees/feat/.kaelix/sessions", "s1");
         }},
        {"cwd redirect", "s1", "cwd redirect",
         [](SessionSandbox& s, CgiEnv& env) {
             env.emplace_back("KAELIX_SESSIONS_DIRS", s.tmp / "root");
             s.add_session(s.tmp / "root", "s1", R"({"cwd":")" + s.tmp / "proj" + R"("})");
             return s.add_session(s.tmp / "proj/.kaelix/sessions", "s1");
         }},
        {"tmux registry", "bot1", "tmux registry",
         [](SessionSandbox& s, CgiEnv& env) {
             env.emplace_back("KAELIX_SESSIONS_DIRS", s.tmp / "root");
             make_dirs(s.tmp / "root");
             s.registry_names("bot1", s.tmp / "reg-wt");
             return s.worktree_with_session(s.tmp / "reg-wt", "bot1");
         }},
        {"cwd scan", "myproj", "cwd scan",
         [](SessionSandbox& s, CgiEnv& env) {
             env.emplace_back("KAELIX_SESSIONS_DIRS", s.tmp / "root");
             s.add_session(s.tmp / "root", "older", R"({"cwd":"/elsewhere/myproj2"})");
             return s.add_session(s.tmp / "root", "sess-9", R"({"cwd":"/x/myproj"})");
         }},
        {"not found anywhere", "s1", "cwd scan",
         [](SessionSandbox& s, CgiEnv& env) {
             env.emplace_back("KAELIX_SESSIONS_DIRS", s.tmp / "root");
             s.add_session(s.tmp / "root", "s2");
             return std::string();
         }},
    };
    for (const SessionScenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        SessionSandbox sandbox;
        CgiEnv env = sandbox.base_env();
        const std::string expected = scenario.plant(sandbox, env);

        const Explained explained = sandbox.explain(scenario.id, env);
        ASSERT_TRUE(explained.parsed) << explained.out;
        EXPECT_EQ(explained.err, "");
        EXPECT_EQ(explained.exit_status, expected.empty() ? 1 : 0);
        EXPECT_EQ(explained.found, !expected.empty());
        // A path found under a relative folder stays relative to the current directory.
        std::string explained_path = explained.result_value("slots_path");
        if (!explained_path.empty() && explained_path.front() != '/') {
            explained_path = sandbox.work + "/" + explained_path;
        }
        EXPECT_EQ(explained_path, expected);
        EXPECT_FALSE(explained.events_of(scenario.finding_stage).empty()) << explained.out;

        const std::optional<std::string> streamed =
            streamed_data(env, scenario.id, sandbox.work, expected.empty() ? 1s : 5s);
        if (expected.empty()) {
            EXPECT_EQ(streamed, std::nullopt);
        } else {
            EXPECT_EQ(streamed, expected);
        }
    }
}

class ExplainSessionTest : public ::testing::Test, public SessionSandbox {};

TEST_F(ExplainSessionTest, NeverWritesTheBotCache) {
    const std::string cache = private_cache();
    registry_names("bot1", tmp / "wt");
    add_session(tmp / "wt/.kaelix/sessions", "a");
    CgiEnv env = base_env();
    env.emplace_back("KX_BOT_CACHE_DIR", cache);
    env.emplace_back("KAELIX_SESSIONS_DIRS", tmp / "root");
    const Explained explained = explain("bot1", env);
    EXPECT_TRUE(explained.found);
    EXPECT_FALSE(test_support::file_exists(cache + "/bot1.dir"));
    // A request finds it the same way and remembers it.
    EXPECT_TRUE(streamed_data(env, "bot1", work, 5s).has_value());
    EXPECT_TRUE(test_support::file_exists(cache + "/bot1.dir"));
}

// Drive-letter folders could only be relative names inside the current directory here: a session
// planted under them is not found, and no trace names them.
TEST_F(ExplainSessionTest, DriveLetterFoldersAreNeitherTriedNorListed) {
    worktree_with_session(work + "/D:\\codebases\\jobs\\workspace/42/child", "pipeline-42");
    write_file(work + "/C:\\codebases/.worktrees/.sessions/pipeline-42", "h\n" + tmp / "pointed\n");
    worktree_with_session(tmp / "pointed", "pipeline-42");
    worktree_with_session(work + "/D:\\codebases/proj", "pipeline-42");
    CgiEnv env = base_env();
    std::erase_if(env, [](const auto& entry) { return entry.first == "KAELIX_CODEBASES_DIR"; });
    const Explained explained = explain("pipeline-42", env);
    EXPECT_FALSE(explained.found) << explained.out;
    EXPECT_FALSE(explained.events_of("pipeline workspaces").empty()) << explained.out;
    for (const test_support::ExplainedEvent& event : explained.events) {
        EXPECT_EQ((event.subject + event.detail).find(":\\"), std::string::npos)
            << event.subject << " " << event.detail;
    }
}

TEST_F(ExplainSessionTest, StaleOrFailingCacheFileIsLeftInPlace) {
    const std::string cache = private_cache();
    write_file(cache + "/stale.dir", tmp / "wt");
    test_support::set_mtime(cache + "/stale.dir", 1700000000);
    write_file(cache + "/failing.dir", tmp / "no-such-worktree");
    CgiEnv env = base_env();
    env.emplace_back("KX_BOT_CACHE_DIR", cache);
    env.emplace_back("KAELIX_SESSIONS_DIRS", tmp / "root");
    for (const char* id : {"stale", "failing"}) {
        SCOPED_TRACE(id);
        const Explained explained = explain(id, env);
        EXPECT_FALSE(explained.found);
        EXPECT_FALSE(explained.events_of("bot cache").empty()) << explained.out;
        EXPECT_TRUE(test_support::file_exists(cache + "/" + id + ".dir"));
    }
}

// Waits for the hardening of the cache folder: a folder that others may write to is never trusted.
TEST_F(ExplainSessionTest, PlantedCacheFolderIsIgnoredAndSaysWhy) {
    const std::string cache = tmp / "shared-cache";
    make_dirs(cache);
    ::chmod(cache.c_str(), 0777);
    write_file(cache + "/s1.dir", tmp / "planted-wt");
    add_session(tmp / "planted-wt/.kaelix/sessions", "evil");
    CgiEnv env = base_env();
    env.emplace_back("KX_BOT_CACHE_DIR", cache);
    env.emplace_back("KAELIX_SESSIONS_DIRS", tmp / "root");
    const std::string real = add_session(tmp / "root", "s1");
    const Explained explained = explain("s1", env);
    EXPECT_EQ(explained.result_value("slots_path"), real);
    bool told = false;
    for (const test_support::ExplainedEvent& event : explained.events_of("bot cache")) {
        told = told || (event.kind == "passed_over" && event.detail.find("owned") != std::string::npos);
    }
    EXPECT_TRUE(told) << explained.out;
    EXPECT_EQ(streamed_data(env, "s1", work, 5s), real);
}

// Waits for the time limit of children: a registry tool that never ends is killed after 10 s.
TEST_F(ExplainSessionTest, HungRegistryToolIsKilledAndShownSo) {
    // It ends by itself after 25 s, so nothing outlives the test whatever the program does.
    test_support::write_fake_tool(tools, "kaelix-tmux", "exec sleep 25");
    CgiEnv env = base_env();
    env.emplace_back("KAELIX_SESSIONS_DIRS", tmp / "root");
    const auto started = std::chrono::steady_clock::now();
    const Explained explained = explain("s1", env, 30s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(explained.exit_status, 1);
    bool killed = false;
    for (const test_support::ExplainedEvent& event : explained.events_of("tmux registry")) {
        killed = killed || (event.kind == "command" && event.exit_status == -1);
    }
    EXPECT_TRUE(killed) << explained.out;
}

TEST_F(ExplainSessionTest, PrintsNoSecret) {
    add_session(tmp / "root", "s1");
    CgiEnv env = base_env();
    env.emplace_back("KAELIX_SESSIONS_DIRS", tmp / "root");
    add_secrets(env);
    const Explained explained = explain("s1", env);
    EXPECT_TRUE(explained.found);
    EXPECT_TRUE(holds_no_secret(explained.out)) << explained.out;
    const test_support::CgiResult text = test_support::run_program(slots_program(), {"--explain", "s1"}, env, work);
    EXPECT_EQ(text.exit_status, 0);
    EXPECT_NE(text.out.find("slots"), std::string::npos);
    EXPECT_TRUE(holds_no_secret(text.out)) << text.out;
}

TEST_F(ExplainSessionTest, BadIdIsExplainedAsNotFound) {
    for (const char* id : {"a.b", "../etc", "", "x/y"}) {
        SCOPED_TRACE(id);
        const Explained explained = explain(id, base_env());
        EXPECT_TRUE(explained.parsed);
        EXPECT_EQ(explained.exit_status, 1);
        EXPECT_FALSE(explained.events_of("id check").empty());
        EXPECT_NE(explained.out.find("\"next\": \"the id as the page sends it"), std::string::npos) << explained.out;
    }
}

// A search that finds nothing says what to check next, and stays within one screen.
TEST_F(ExplainSessionTest, UnknownIdEndsWithTheNextThingToCheck) {
    CgiEnv env = base_env();
    env.emplace_back("KAELIX_SESSIONS_DIRS", tmp / "root");
    make_dirs(tmp / "root");
    const test_support::CgiResult text = test_support::run_program(slots_program(), {"--explain", "s404"}, env, work);
    EXPECT_EQ(text.exit_status, 1);
    EXPECT_NE(text.out.find("\nresult: not found\n  next: a folder named after the id"), std::string::npos) << text.out;
    EXPECT_LE(std::count(text.out.begin(), text.out.end(), '\n'), 40) << text.out;
}

class ExplainNodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostbook = test_support::write_fake_tool(dir.path(), "hostbook", "cat '" + dir / "hostbook.out" + "'");
        write_file(dir / "hostbook.out", "");
        server.set_metrics_answer(200, "ok");
    }

    Explained explain(const std::string& node, const CgiEnv& env) {
        return test_support::run_explain(metrics_program(), {"--explain", node, "--id", "s1"}, env, dir.path());
    }

    // The path at which a request for `node` asks the node; nothing when it answers 404.
    std::optional<std::string> relayed_path(const std::string& node, CgiEnv env) {
        env.emplace_back("QUERY_STRING", "id=s1&node=" + node);
        const std::size_t before = server.requests().size();
        const test_support::CgiResult run = test_support::run_cgi(metrics_program(), env, dir.path());
        const std::vector<RecordedRequest> asked = metrics_requests_since(before);
        if (run.out.find("Status: 404") == 0) {
            EXPECT_TRUE(asked.empty());
            return std::nullopt;
        }
        EXPECT_EQ(asked.size(), 1u) << run.out;
        return asked.empty() ? std::string() : asked[0].path;
    }

    std::vector<RecordedRequest> metrics_requests_since(std::size_t first) const {
        std::vector<RecordedRequest> found;
        const std::vector<RecordedRequest> all = server.requests();
        for (std::size_t i = first; i < all.size(); ++i) {
            if (all[i].path.ends_with("/sglang_metrics")) {
                found.push_back(all[i]);
            }
        }
        return found;
    }

    ScopedTempDir dir;
    FixtureServer server;
    std::string hostbook;
};

// One way of resolving a node: its settings, and the source that must report the find.
struct NodeScenario {
    const char* name;
    std::string node;
    const char* node_files;       // the one node file; nullptr: BOT_NODE_FILES unset
    const char* user;             // X_USER_ID; nullptr: unset
    const char* hostbook_output;  // what the hostbook tool prints
    const char* hub_nodes;        // nullptr: BOT_MESH_HUB unset
    bool api_url;                 // BOT_API_URL set to {server}/api
    const char* base_path;        // path of the base URL under the server; nullptr: not found
    const char* finding_stage;
};

std::string with_server(std::string text, const std::string& server) {
    for (std::size_t at = text.find("{server}"); at != std::string::npos; at = text.find("{server}", at)) {
        text.replace(at, 8, server);
    }
    return text;
}

TEST_F(ExplainNodeTest, ExplainedBaseUrlIsTheOneARequestCalls) {
    const std::vector<NodeScenario> scenarios = {
        {"node files", "gpu", R"([{"id":"gpu","url":"{server}/nf"}])", "u1", R"({"ok":true,"url":"{server}/hb"})",
         R"({"nodes":[{"id":"gpu"}]})", true, "/nf", "node files"},
        {"hostbook get", "gpu", nullptr, "u1", R"({"ok":true,"server":{"url":"{server}/hb"}})",
         R"({"nodes":[{"id":"gpu"}]})", true, "/hb", "hostbook get"},
        {"hostbook list for the default node", "", nullptr, "u1", R"({"servers":[{"url":"{server}/hl"}]})", nullptr,
         true, "/hl", "hostbook list"},
        {"mesh hub, matched by name", "gpu", nullptr, "u1", R"({"ok":false})", R"({"nodes":[{"id":"n7","name":"gpu"}]})",
         true, "/hub/node/n7", "mesh hub"},
        {"BOT_API_URL for the default node without a user", "", nullptr, nullptr, "", nullptr, true, "/api",
         "BOT_API_URL"},
        {"unknown to every source", "gpu", R"([{"id":"cpu","url":"{server}/nf"}])", "u1", R"({"ok":true})",
         R"({"nodes":[{"id":"x"}]})", true, nullptr, "mesh hub"},
    };
    for (const NodeScenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        CgiEnv env = {{"HOSTBOOK_BIN", hostbook}};
        write_file(dir / "hostbook.out", with_server(scenario.hostbook_output, server.url()));
        if (scenario.node_files != nullptr) {
            write_file(dir / "nodes.json", with_server(scenario.node_files, server.url()));
            env.emplace_back("BOT_NODE_FILES", dir / "nodes.json");
        }
        if (scenario.user != nullptr) {
            env.emplace_back("X_USER_ID", scenario.user);
        }
        if (scenario.hub_nodes != nullptr) {
            server.set_nodes_answer(200, scenario.hub_nodes);
            env.emplace_back("BOT_MESH_HUB", server.url() + "/hub");
        }
        if (scenario.api_url) {
            env.emplace_back("BOT_API_URL", server.url() + "/api");
        }

        const std::size_t before = server.requests().size();
        const Explained explained = explain(scenario.node, env);
        EXPECT_TRUE(metrics_requests_since(before).empty()) << "explain mode called the node";
        ASSERT_TRUE(explained.parsed) << explained.out;
        EXPECT_EQ(explained.err, "");
        EXPECT_FALSE(explained.events_of(scenario.finding_stage).empty()) << explained.out;

        const std::optional<std::string> relayed = relayed_path(scenario.node, env);
        if (scenario.base_path == nullptr) {
            EXPECT_EQ(explained.exit_status, 1);
            EXPECT_FALSE(explained.found);
            EXPECT_TRUE(explained.call.empty());
            EXPECT_EQ(relayed, std::nullopt);
            continue;
        }
        const std::string base_url = server.url() + scenario.base_path;
        EXPECT_EQ(explained.exit_status, 0);
        EXPECT_EQ(explained.result_value("base_url"), base_url);
        EXPECT_EQ(relayed, std::string(scenario.base_path) + "/sglang_metrics");
        ASSERT_FALSE(explained.call.empty());
        EXPECT_EQ(explained.call.front(), "curl");
        EXPECT_NE(std::find(explained.call.begin(), explained.call.end(), base_url + "/sglang_metrics?id=s1"),
                  explained.call.end());
    }
}

TEST_F(ExplainNodeTest, PrintsTheCallWithEverySecretMasked) {
    server.set_nodes_answer(200, R"({"nodes":[{"id":"gpu"}]})");
    CgiEnv env = {{"BOT_MESH_HUB", server.url()}};
    add_secrets(env);
    const Explained explained = explain("gpu", env);
    ASSERT_TRUE(explained.found) << explained.out;
    EXPECT_TRUE(holds_no_secret(explained.out)) << explained.out;
    // The header lines go to curl's standard input (-H @-), shown masked beside the call.
    const std::vector<std::string>& call = explained.call;
    EXPECT_NE(std::find(call.begin(), call.end(), "@-"), call.end());
    EXPECT_NE(explained.out.find("X-Bot-Password: ***"), std::string::npos) << explained.out;
    EXPECT_NE(explained.out.find("Authorization: Bearer ***"), std::string::npos) << explained.out;
    const test_support::CgiResult text =
        test_support::run_program(metrics_program(), {"--explain", "gpu"}, env, dir.path());
    EXPECT_EQ(text.exit_status, 0);
    EXPECT_TRUE(holds_no_secret(text.out)) << text.out;
    EXPECT_NE(text.out.find("curl "), std::string::npos);
}

// A name from disk is printed for a terminal: its control bytes, escape sequences included, are
// shown as \xNN in the text form, while the JSON form carries the exact name.
TEST_F(ExplainNodeTest, ShowsControlBytesOfNamesEscapedInTextAndExactInJson) {
    const std::string file = dir / "a\x1b]0;owned\x07\x1b[2J.json";
    write_file(file, with_server(R"([{"id":"gpu","url":"{server}/nf"}])", server.url()));
    const CgiEnv env = {{"BOT_NODE_FILES", file}};

    const test_support::CgiResult text = test_support::run_program(metrics_program(), {"--explain", "gpu\x1b[1m"}, env, dir.path());
    EXPECT_EQ(text.exit_status, 1);
    EXPECT_EQ(text.out.find_first_of("\x1b\x07"), std::string::npos) << test_support::printable(text.out);
    EXPECT_NE(text.out.find("a\\x1b]0;owned\\x07\\x1b[2J.json"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\"gpu\\x1b[1m\""), std::string::npos) << text.out;

    const Explained json = explain("gpu", env);
    ASSERT_TRUE(json.parsed) << json.out;
    const std::vector<test_support::ExplainedEvent> events = json.events_of("node files");
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const auto& event) { return event.subject == file; }))
        << json.out;
}

// A password written into a base URL is never printed, and the URL is not called.
TEST_F(ExplainNodeTest, MasksUserInformationOfAnInvalidBaseUrl) {
    const CgiEnv env = {{"BOT_API_URL", "http://admin:" + k_secret_password + "@127.0.0.1:9/x"}};
    const Explained json = explain("", env);
    ASSERT_TRUE(json.parsed) << json.out;
    EXPECT_TRUE(holds_no_secret(json.out)) << json.out;
    EXPECT_EQ(json.result_value("base_url"), "http://***@127.0.0.1:9/x");
    EXPECT_TRUE(json.call.empty());
    const test_support::CgiResult text = test_support::run_program(metrics_program(), {"--explain", ""}, env, dir.path());
    EXPECT_TRUE(holds_no_secret(text.out)) << text.out;
    EXPECT_NE(text.out.find("curl is not run"), std::string::npos) << text.out;
}

// The text form says why a source gave nothing: the file's JSON error with its place, what was
// skipped and why, which of several entries won, a tool that is not there, the ids that exist,
// and what to check next.
TEST_F(ExplainNodeTest, SaysWhyEachSourceGaveNothing) {
    struct Case {
        const char* name;
        std::string node;
        CgiEnv env;
        std::vector<std::string> said;
    };
    write_file(dir / "broken.json", "[\n{\"id\":}]");
    write_file(dir / "object.json", "{\"id\":\"gpu\"}");
    write_file(dir / "twice.json", with_server(R"([{"id":"gpu","url":"{server}/a"},{"id":"gpu","url":"{server}/b"}])", server.url()));
    write_file(dir / "folder/notes.txt", "x");
    write_file(dir / "folder/big.json", "[" + std::string(1048576, ' ') + "]");
    write_file(dir / "others.json", R"([{"id":"cpu"},{"id":"x"},{"name":"y"}])");
    const std::vector<Case> cases = {
        {"node file that is not JSON", "gpu", {{"BOT_NODE_FILES", dir / "broken.json"}},
         {"not valid JSON at line 2, column 7: ", "next: an entry with this id or name"}},
        {"node file without an array", "gpu", {{"BOT_NODE_FILES", dir / "object.json"}},
         {"holds no array with elements: nothing is taken from it"}},
        {"folder with a file of another kind and one too large", "gpu", {{"BOT_NODE_FILES", dir / "folder"}},
         {"notes.txt: not a *.json file: skipped", "big.json  (exists; larger than 1 MiB: skipped)"}},
        {"duplicate ids", "gpu", {{"BOT_NODE_FILES", dir / "twice.json"}},
         {"duplicate id: 2 entries have the id \"gpu\": the first of them is used", "base_url: " + server.url() + "/a"}},
        {"unknown node", "gpu", {{"BOT_NODE_FILES", dir / "others.json"}},
         {"ids found: cpu, x (3 entries; up to 20 ids shown)"}},
        {"hostbook tool not installed", "gpu", {{"X_USER_ID", "u1"}, {"HOSTBOOK_BIN", dir / "no/hostbook"}},
         {"not installed (not found on PATH), tried " + dir / "no/hostbook", "next: the user's servers in the hostbook registry"}},
        {"no source for the default node", "", {}, {"next: BOT_API_URL"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test_support::CgiResult text = test_support::run_program(metrics_program(), {"--explain", c.node}, c.env, dir.path());
        for (const std::string& said : c.said) {
            EXPECT_NE(text.out.find(said), std::string::npos) << "missing: " << said << "\n" << text.out;
        }
    }
}

TEST(ExplainThroughCgi, ArgumentsAreIgnoredWhenAWebServerRunsTheProgram) {
    ScopedTempDir dir;
    // A query without '=' reaches some servers' CGI programs as arguments.
    const test_support::CgiResult slots = test_support::run_program(
        slots_program(), {"--explain", "s1", "--json"},
        {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"QUERY_STRING", "--explain+s1"}}, dir.path());
    EXPECT_EQ(slots.out, k_unauthorized);
    EXPECT_EQ(slots.exit_status, 0);

    const test_support::CgiResult metrics = test_support::run_program(
        metrics_program(), {"--explain", "gpu"}, {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"QUERY_STRING", "--explain+gpu"}},
        dir.path());
    EXPECT_EQ(metrics.out, k_not_found);
    EXPECT_EQ(metrics.exit_status, 0);

    // Admitted, the request streams: arguments never turn it into an explain run.
    write_file(dir / "root/s1/meta.json", "{}");
    write_file(dir / "root/s1/slots.json", "[1]");
    CgiProcess stream(slots_program(),
                      {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"X_AUTHENTICATED", "1"}, {"X_USER_PERMISSIONS", "bot"},
                       {"QUERY_STRING", "id=s1"}, {"KAELIX_SESSIONS_DIRS", dir / "root"}},
                      dir.path(), {"--explain", "s1"});
    EXPECT_TRUE(stream.wait_for_output(k_slots_head + "[1]", 5s));
}

}  // namespace
