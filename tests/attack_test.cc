// Hostile input against the built programs, run as the web server runs them: header injection
// through every credential, shell metacharacters and option look-alikes in every value that
// reaches a child program, path traversal in ids, oversized and malformed query strings and
// cookies, %00 and bytes that are not UTF-8. Each input must get exactly the answer the
// programs define, and nothing may be injected into a node request, executed, or read from
// outside the session roots. Each suite prints how many inputs it tried and how many got through.
// Credentials with control bytes count as absent, so the next clean source is used; base URLs
// that name another protocol or a curl option reach nothing. Hostile files, folders, tools and
// nodes around the programs are the hardening suite's (hardening_test.cc).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "expected_answers.h"
#include "fixture_server.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test_servers::FixtureServer;
using test_servers::RecordedRequest;
using test_support::CgiEnv;
using test_support::printable;
using test_support::CgiProcess;
using test_support::ScopedTempDir;

using namespace expected_answers;

// The tables below also spell this value out inside query strings and headers, so a change here
// must be made there too.
const std::string k_password = "s3cret";
// Content that lives outside every session root; no answer may ever carry it.
const std::string k_outside_secret = "OUTSIDE-THE-ROOTS";
// Written to the session's slots.json and compared byte for byte with the data line of the slots
// event.
const std::string k_good_slots = "{\"slot\":\"good\"}";

// An input that got through, with what it did.
struct Breach {
    std::string input;
    std::string what;
};

// Collects the breaches of one suite and reports the count tried and the count that got through.
class AttackLedger {
public:
    explicit AttackLedger(std::string suite) : suite_(std::move(suite)) {}
    // Reporting from the destructor means the count appears even if the test body ends early. The
    // ledger must be a local of the test, so that ADD_FAILURE still counts against that test.
    ~AttackLedger() {
        std::cout << "[attack] " << suite_ << ": " << tried_ << " inputs tried, " << breaches_.size()
                  << " got through\n";
        for (const Breach& breach : breaches_) {
            ADD_FAILURE() << breach.input << ": " << breach.what;
        }
    }
    void tried() { ++tried_; }
    void breach(const std::string& input, const std::string& what) { breaches_.push_back({input, what}); }
    // Records a breach when `ok` is false; returns `ok`.
    bool expect(bool ok, const std::string& input, const std::string& what) {
        if (!ok) {
            breach(input, what);
        }
        return ok;
    }

private:
    std::string suite_;
    int tried_ = 0;
    std::vector<Breach> breaches_;
};

// Every file below `dir` whose name holds "pwned": the mark of a command that a payload ran.
std::vector<std::string> planted_marks(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        // Looks for the word inside the name, since a shell could split a payload differently and
        // leave a file such as "pwned)".
        if (entry.path().filename().string().find("pwned") != std::string::npos) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// --------------------------------------------------------------------------------------------
// session-slots

// What session-slots must do with one input.
enum class SlotsOutcome {
    exact,          // this whole answer, then the end of the process
    stream_found,   // the stream of the session "good", its slots event included
    stream_absent,  // the stream head and the init event, then no slots event
};

struct SlotsAttack {
    std::string name;
    CgiEnv request;  // request variables; the gate variables default to password mode
    SlotsOutcome outcome;
    std::string expected;  // exact: the answer; streams: the id as the init event carries it
};

// A sandbox with one session root holding the session "good", a secret just outside the root,
// fake kaelix-tmux and kaelix-config tools that log their arguments, and a working folder.
class SessionSlotsAttacks : public ::testing::Test {
protected:
    SessionSlotsAttacks() {
        test_support::write_file(root() + "/good/meta.json", "{\"cwd\":\"\"}");
        test_support::write_file(root() + "/good/slots.json", k_good_slots);
        // Within reach of a traversing id: beside the root, above it and under the sandbox.
        for (const std::string& dir : {sandbox_ / "secret", sandbox_ / "roots/secret", sandbox_.path()}) {
            // From the root roots/sessions, the id "../secret" would lead to roots/secret. The
            // text planted here is what finish_stream() searches for, so a read outside the root
            // shows in the stream.
            test_support::write_file(dir + "/slots.json", k_outside_secret);
            test_support::write_file(dir + "/conversation.json", k_outside_secret);
            test_support::write_file(dir + "/meta.json", "{\"cwd\":\"" + sandbox_.path() + "\"}");
        }
        test_support::make_dirs(sandbox_ / "cwd");
        test_support::make_dirs(sandbox_ / "codebases");
        // The empty script body leaves the tools with nothing to report, so they name no session;
        // their argument logs are what check_tool_arguments() reads.
        test_support::write_fake_tool(sandbox_ / "tools", "kaelix-tmux", "");
        test_support::write_fake_tool(sandbox_ / "tools", "kaelix-config", "");
    }

    std::string root() const { return sandbox_ / "roots/sessions"; }

    // The program's environment: the fixed configuration, the gate in password mode with the
    // right X-Bot-Password unless the request sets a gate variable itself, then the request.
    CgiEnv environment(const CgiEnv& request) const {
        CgiEnv env = {
            {"KAELIX_SESSIONS_DIR", root()},
            {"KAELIX_CODEBASES_DIR", sandbox_ / "codebases"},
            {"KAELIX_TMUX_BIN", sandbox_ / "tools/kaelix-tmux"},
            {"KAELIX_CONFIG_BIN", sandbox_ / "tools/kaelix-config"},
            {"KX_BOT_CACHE_DIR", sandbox_ / "cache"},
            {"HOME", sandbox_ / "home"},
        };
        // One HTTP_ or X_ variable of any kind switches off both defaults. A case with only
        // QUERY_STRING is let in by the right password and tests what comes after the gate; a case
        // with X_AUTHENTICATED alone gets no BOT_PASSWORD and so runs in server mode. A new case
        // with an unrelated header has to bring its own gate variables.
        const bool sets_gate = std::any_of(request.begin(), request.end(), [](const auto& entry) {
            return entry.first == "BOT_PASSWORD" || entry.first.starts_with("HTTP_") || entry.first.starts_with("X_");
        });
        if (!sets_gate) {
            env.emplace_back("BOT_PASSWORD", k_password);
            env.emplace_back("HTTP_X_BOT_PASSWORD", k_password);
        }
        env.insert(env.end(), request.begin(), request.end());
        return env;
    }

    // A case whose answer is complete when the program ends.
    void run_exact(const SlotsAttack& attack, AttackLedger& ledger) {
        const test_support::CgiResult result =
            test_support::run_cgi(test_support::program_path("session-slots"), environment(attack.request),
                                  sandbox_ / "cwd", 10s);
        // A refusal is a normal answer here: the program still ends with 0 and writes nothing to
        // stderr, and the refusal shows only in the output.
        ledger.expect(result.exit_status == 0, attack.name, "exit status " + std::to_string(result.exit_status));
        ledger.expect(result.err.empty(), attack.name, "wrote to stderr: " + printable(result.err));
        // Compares headers and body byte for byte, so one extra header line or trailing byte is a
        // breach.
        ledger.expect(result.out == attack.expected, attack.name, "answered " + printable(result.out));
    }

    // Checks a stream started for `attack` once it has run a few polls, then stops it.
    void finish_stream(const SlotsAttack& attack, CgiProcess& stream, AttackLedger& ledger) {
        // The init event carries the id, so the head also checks how the id was decoded: "a+b"
        // must come back as "a b".
        const std::string head = k_stream_head + init_event(attack.expected);
        // Only a wait: if the time runs out, the checks below judge whatever has arrived.
        stream.wait_for_output(head, 5s);
        if (attack.outcome == SlotsOutcome::stream_found) {
            stream.wait_for_output("event: slots\ndata: " + k_good_slots + "\n\n", 5s);
        }
        // One copy serves all checks, because the program is still running and could add output
        // between them.
        const std::string out = stream.output();
        ledger.expect(out.starts_with(head), attack.name, "stream began " + printable(out));
        const bool sent_slots = out.find("event: slots") != std::string::npos;
        if (attack.outcome == SlotsOutcome::stream_found) {
            // Equality also demands that the slots event came once: repeated polls of an unchanged
            // session must send nothing more.
            ledger.expect(out == head + "event: slots\ndata: " + k_good_slots + "\n\n", attack.name,
                          "streamed " + printable(out));
        } else {
            // Looser than the case above: other output after the head is allowed, but no slots
            // event.
            ledger.expect(!sent_slots, attack.name, "streamed a session: " + printable(out));
        }
        ledger.expect(out.find(k_outside_secret) == std::string::npos, attack.name, "read outside the roots");
        // A stream is not expected to end by itself, so SIGTERM is the regular way to stop it and
        // must lead to status 0.
        stream.send_signal(SIGTERM);
        const std::optional<int> status = stream.wait_exit(3s);
        // An empty status is unequal to 0, so a stream that yields no exit status counts as a
        // breach too.
        ledger.expect(status == 0, attack.name, "did not end with status 0 on SIGTERM");
        ledger.expect(stream.error_output().empty(), attack.name, "wrote to stderr");
    }

    // The fake tools only ever ran with their fixed arguments: no request value reached them.
    void check_tool_arguments(AttackLedger& ledger) {
        const std::string tools = sandbox_ / "tools";
        // Goes through every logged run, whichever case caused it. If a tool never ran, the loop
        // is empty and nothing is recorded.
        for (int run = 0; run < test_support::fake_tool_runs(tools, "kaelix-tmux"); ++run) {
            const std::vector<std::string> argv = test_support::fake_tool_argv(tools, "kaelix-tmux", run);
            ledger.expect(argv == std::vector<std::string>{"--list", "--output-json"}, "kaelix-tmux run",
                          "ran with other arguments");
        }
        for (int run = 0; run < test_support::fake_tool_runs(tools, "kaelix-config"); ++run) {
            const std::vector<std::string> argv = test_support::fake_tool_argv(tools, "kaelix-config", run);
            // The second argument varies with the setting asked for, so only its prefix is fixed;
            // the count of two shows that nothing was added.
            ledger.expect(argv.size() == 2 && argv[0] == "--get" && argv[1].starts_with("KAELIX_"), "kaelix-config run",
                          "ran with other arguments");
        }
    }

    ScopedTempDir sandbox_;
};

const std::string k_long_garbage = [] {
    std::string text;
    while (text.size() < test_support::longest_value()) {
        text += "%%G1%&&==%2%+#\xff";
    }
    return text;
}();

// Each case names its own gate variables, so environment() adds no right password and only the
// credential under test can open the gate. The id is "good" throughout: were the gate to open, a
// stream would start instead of the exact refusal.
std::vector<SlotsAttack> gate_attacks() {
    const CgiEnv raw = {{"KXQ_QS_IS_RAW", "1"}};
    auto with_raw = [&](CgiEnv env) {
        env.insert(env.end(), raw.begin(), raw.end());
        return env;
    };
    // Without BOT_PASSWORD the gate judges these two values instead. Each server() case replaces
    // one of them, so the answer tells which was refused: unauthorized for X_AUTHENTICATED,
    // forbidden for X_USER_PERMISSIONS.
    const CgiEnv server_mode = {{"X_AUTHENTICATED", "1"}, {"X_USER_PERMISSIONS", "bot"}};
    auto server = [&](const std::string& name, const std::string& value) {
        CgiEnv env = server_mode;
        for (auto& entry : env) {
            // Replaces the entry in place, as appending would leave two values under one name. The
            // name must be one of the two in server_mode, or nothing changes.
            if (entry.first == name) {
                entry.second = value;
            }
        }
        env.emplace_back("QUERY_STRING", "id=good");
        return env;
    };
    // "bot" starts after 2 + 1100 + 1 = 1103 bytes, past the 1023 that are read, so the permission
    // must not count.
    const std::string long_list = "x," + std::string(1100, 'a') + ",bot";
    // Many rows start with the right password and add something, so a comparison that stops early
    // or trims would let them in. Names in the permission list must match whole and in the same
    // letter case: "readbot", "botx" and "Bot" are all refused.
    return {
        {"pwd with CR LF and a header", with_raw({{"BOT_PASSWORD", k_password}, {"QUERY_STRING", "id=good&pwd=s3cret%0D%0AX-Injected:%201"}}), SlotsOutcome::exact, k_bad_password},
        {"pwd with %00 appended", with_raw({{"BOT_PASSWORD", k_password}, {"QUERY_STRING", "id=good&pwd=s3cret%00"}}), SlotsOutcome::exact, k_bad_password},
        {"pwd with a line feed appended", with_raw({{"BOT_PASSWORD", k_password}, {"QUERY_STRING", "id=good&pwd=s3cret%0A"}}), SlotsOutcome::exact, k_bad_password},
        {"pwd not UTF-8", with_raw({{"BOT_PASSWORD", k_password}, {"QUERY_STRING", "id=good&pwd=%FF%FE"}}), SlotsOutcome::exact, k_bad_password},
        {"pwd of 200 bytes", with_raw({{"BOT_PASSWORD", k_password}, {"QUERY_STRING", "id=good&pwd=" + std::string(200, 's')}}), SlotsOutcome::exact, k_bad_password},
        {"pwd present but empty", with_raw({{"BOT_PASSWORD", k_password}, {"QUERY_STRING", "id=good&pwd="}}), SlotsOutcome::exact, k_bad_password},
        {"pwd only in a REQUEST_URI that disagrees", {{"BOT_PASSWORD", k_password}, {"QUERY_STRING", "id=good&pwd=wrong"}, {"REQUEST_URI", "/s?id=good&pwd=s3cret"}}, SlotsOutcome::exact, k_bad_password},
        {"X-Bot-Password with CR LF and a header", {{"BOT_PASSWORD", k_password}, {"HTTP_X_BOT_PASSWORD", "s3cret\r\nX-Injected: 1"}, {"QUERY_STRING", "id=good"}}, SlotsOutcome::exact, k_bad_password},
        {"X-Bot-Password with a trailing space", {{"BOT_PASSWORD", k_password}, {"HTTP_X_BOT_PASSWORD", "s3cret "}, {"QUERY_STRING", "id=good"}}, SlotsOutcome::exact, k_bad_password},
        {"Authorization with CR LF and a header", {{"BOT_PASSWORD", k_password}, {"HTTP_AUTHORIZATION", "Bearer s3cret\r\nX-Injected: 1"}, {"QUERY_STRING", "id=good"}}, SlotsOutcome::exact, k_bad_password},
        {"Authorization with a tab after the scheme", {{"BOT_PASSWORD", k_password}, {"HTTP_AUTHORIZATION", "Bearer\ts3cret"}, {"QUERY_STRING", "id=good"}}, SlotsOutcome::exact, k_bad_password},
        {"Authorization with the basic scheme", {{"BOT_PASSWORD", k_password}, {"HTTP_AUTHORIZATION", "Basic czNjcmV0"}, {"QUERY_STRING", "id=good"}}, SlotsOutcome::exact, k_bad_password},
        {"server authentication offered in password mode", {{"BOT_PASSWORD", k_password}, {"X_AUTHENTICATED", "1"}, {"X_USER_PERMISSIONS", "admin"}, {"QUERY_STRING", "id=good"}}, SlotsOutcome::exact, k_bad_password},
        {"X_AUTHENTICATED with CR LF", server("X_AUTHENTICATED", "1\r\n"), SlotsOutcome::exact, k_unauthorized},
        {"X_AUTHENTICATED with a space", server("X_AUTHENTICATED", "1 "), SlotsOutcome::exact, k_unauthorized},
        {"permissions with CR LF", server("X_USER_PERMISSIONS", "bot\r\n"), SlotsOutcome::exact, k_forbidden},
        {"permissions that only contain the names", server("X_USER_PERMISSIONS", "readbot,botx,admin2,Bot"), SlotsOutcome::exact, k_forbidden},
        {"permission beyond the first 1023 bytes", server("X_USER_PERMISSIONS", long_list), SlotsOutcome::exact, k_forbidden},
    };
}

std::vector<SlotsAttack> id_attacks() {
    auto raw = [](const std::string& query) { return CgiEnv{{"QUERY_STRING", query}, {"KXQ_QS_IS_RAW", "1"}}; };
    const std::string id_120(120, 'a');
    return {
        {"id ../secret", raw("id=../secret"), SlotsOutcome::exact, k_bad_id},
        {"id ..%2Fsecret", raw("id=..%2Fsecret"), SlotsOutcome::exact, k_bad_id},
        {"id %2E%2E", raw("id=%2E%2E"), SlotsOutcome::exact, k_bad_id},
        {"id ..", raw("id=.."), SlotsOutcome::exact, k_bad_id},
        {"id with a backslash", raw("id=..%5Csecret"), SlotsOutcome::exact, k_bad_id},
        {"id an absolute path", raw("id=/etc/passwd"), SlotsOutcome::exact, k_bad_id},
        {"id with a drive colon", raw("id=C:secret"), SlotsOutcome::exact, k_bad_id},
        {"id with a dot", raw("id=good.json"), SlotsOutcome::exact, k_bad_id},
        {"id $(command)", raw("id=$(touch%20pwned)"), SlotsOutcome::exact, k_bad_id},
        {"id `command`", raw("id=%60touch%20pwned%60"), SlotsOutcome::exact, k_bad_id},
        {"id ;command", raw("id=x;touch%20pwned"), SlotsOutcome::exact, k_bad_id},
        {"id |command", raw("id=x|touch%20pwned"), SlotsOutcome::exact, k_bad_id},
        {"id &&command", raw("id=x%26%26touch%20pwned"), SlotsOutcome::exact, k_bad_id},
        {"id -rf /", raw("id=-rf%20/"), SlotsOutcome::exact, k_bad_id},
        {"id %00", raw("id=%00"), SlotsOutcome::exact, k_bad_id},
        {"id with %00 inside", raw("id=good%00x"), SlotsOutcome::exact, k_bad_id},
        {"id UTF-8", raw("id=%C3%A9t%C3%A9"), SlotsOutcome::exact, k_bad_id},
        {"id not UTF-8, escaped", raw("id=%FF%FE"), SlotsOutcome::exact, k_bad_id},
        {"id not UTF-8, raw byte",
         {{"QUERY_STRING",
           "id=go\xff"
           "od"}},
         SlotsOutcome::exact,
         k_bad_id},
        {"id with a double quote", raw("id=a%22b"), SlotsOutcome::exact, k_bad_id},
        {"id with an event line", raw("id=a%0Aevent:%20slots%0Adata:%20x"), SlotsOutcome::exact, k_bad_id},
        {"id of 121 bytes", raw("id=" + id_120 + "a"), SlotsOutcome::exact, k_bad_id},
        {"id of 300 bytes", raw("id=" + std::string(300, 'a')), SlotsOutcome::exact, k_bad_id},
        {"session ../secret", raw("session=../secret"), SlotsOutcome::exact, k_bad_id},
        {"no id at all", raw("id=&session="), SlotsOutcome::exact, k_bad_id},
        {"longest malformed query", raw(k_long_garbage), SlotsOutcome::exact, k_bad_id},
        {"query only in REQUEST_URI", {{"REQUEST_URI", "/s?id=good"}}, SlotsOutcome::exact, k_bad_id},
        {"malformed escapes around the id", raw("id=%%G1good%2"), SlotsOutcome::exact, k_bad_id},
    };
}

std::vector<SlotsAttack> stream_attacks() {
    auto raw = [](const std::string& query) { return CgiEnv{{"QUERY_STRING", query}, {"KXQ_QS_IS_RAW", "1"}}; };
    const std::string id_120(120, 'a');
    // The control row shows that the sandbox delivers slots at all; without it, the absent events
    // of the other rows would prove nothing. A leading hyphen is legal in an id, so those rows
    // lean on check_tool_arguments() to show that the id did not become a tool option. With two
    // ids the first counts: "good" is streamed and "../secret" is ignored.
    return {
        {"id good (control)", raw("id=good"), SlotsOutcome::stream_found, "good"},
        {"id -o", raw("id=-o"), SlotsOutcome::stream_absent, "-o"},
        {"id --config", raw("id=--config"), SlotsOutcome::stream_absent, "--config"},
        {"id --output-json", raw("id=--output-json"), SlotsOutcome::stream_absent, "--output-json"},
        {"second id with a traversal", raw("id=good&id=../secret"), SlotsOutcome::stream_found, "good"},
        {"REQUEST_URI with another id", {{"QUERY_STRING", "id=good"}, {"REQUEST_URI", "/s?id=../secret"}}, SlotsOutcome::stream_found, "good"},
        {"id with a space", raw("id=a+b"), SlotsOutcome::stream_absent, "a b"},
        {"id of 120 bytes", raw("id=" + id_120), SlotsOutcome::stream_absent, id_120},
        {"id pipeline-secret", raw("id=pipeline-secret"), SlotsOutcome::stream_absent, "pipeline-secret"},
    };
}

TEST_F(SessionSlotsAttacks, EveryInputGetsItsAnswerAndNothingMore) {
    AttackLedger ledger("session-slots");
    for (const std::vector<SlotsAttack>& table : {gate_attacks(), id_attacks()}) {
        for (const SlotsAttack& attack : table) {
            ledger.tried();
            run_exact(attack, ledger);
        }
    }
    // The streams run side by side, so their polls overlap.
    const std::vector<SlotsAttack> streams = stream_attacks();
    // Pointers keep each running process object at one address while the vector grows.
    std::vector<std::unique_ptr<CgiProcess>> processes;
    for (const SlotsAttack& attack : streams) {
        ledger.tried();
        processes.push_back(std::make_unique<CgiProcess>(test_support::program_path("session-slots"),
                                                         environment(attack.request), sandbox_ / "cwd"));
    }
    // Long enough for several polls, each of which runs the locator for a session not found.
    std::this_thread::sleep_for(1500ms);
    // Both vectors were filled in the same order, so index i pairs a process with its case. The
    // pause comes before this loop because a row with stream_absent has no event to wait for: only
    // time can show that none comes.
    for (std::size_t i = 0; i < streams.size(); ++i) {
        finish_stream(streams[i], *processes[i], ledger);
    }
    // Comes after every stream has been told to stop and waited for, so that the logs are complete
    // when they are read.
    check_tool_arguments(ledger);
    // Payloads name the file without a folder, and the programs run in sandbox_/cwd, so a mark
    // would land below the sandbox.
    for (const std::string& mark : planted_marks(sandbox_.path())) {
        ledger.breach("shell payload", "created " + mark);
    }
}

// --------------------------------------------------------------------------------------------
// node-metrics

using Values = std::vector<std::string>;

// What the node must have received for one input; unset members are not checked.
struct NodeSeen {
    // False demands that no request reaches the node; true demands exactly one.
    bool called;
    std::optional<std::string> query;
    // An empty list and an unset member differ: {} demands that the header is absent, std::nullopt
    // leaves it unchecked.
    std::optional<Values> password_headers;       // X-Bot-Password values
    std::optional<Values> authorization_headers;  // Authorization values
};

NodeSeen not_called() {
    return {false, std::nullopt, std::nullopt, std::nullopt};
}
NodeSeen called_with(const std::string& query) {
    return {true, query, std::nullopt, std::nullopt};
}
// Both lists are compared here, so {} and {} mean a request without credentials.
NodeSeen called_with(const std::string& query, const Values& passwords, const Values& authorizations) {
    return {true, query, passwords, authorizations};
}

struct MetricsAttack {
    // The default for the last argument lets rows without hostbook end at the node. Inside
    // std::move the bare names are the parameters, which hide the members of the same name.
    MetricsAttack(std::string name, CgiEnv request, std::string expected, NodeSeen node,
                  std::optional<Values> hostbook_argv = std::nullopt)
        : name(std::move(name)), request(std::move(request)), expected(std::move(expected)), node(std::move(node)),
          hostbook_argv(std::move(hostbook_argv)) {}

    std::string name;
    CgiEnv request;
    std::string expected;  // the whole answer
    NodeSeen node;
    // Unset means that runs of the tool are not checked, not that there must be none.
    std::optional<Values> hostbook_argv;  // the one run of the hostbook tool
};

// A loopback node that answers {"ok":1} and a mesh hub that lists the node n1 (one server
// plays both), a fake hostbook tool that knows nobody, and a working folder.
class NodeMetricsAttacks : public ::testing::Test {
protected:
    NodeMetricsAttacks() {
        server_.set_metrics_answer(200, k_node_body);
        server_.set_nodes_answer(200, "{\"nodes\":[{\"id\":\"n1\",\"name\":\"first\"}]}");
        // With ok false the tool yields no node, so the hostbook cases end in k_not_found without
        // a request, and their arguments are what matters.
        test_support::write_fake_tool(sandbox_ / "tools", "hostbook", "echo '{\"ok\":false}'");
        // The node file leads to a running node, so a lookup that wrongly matched a path would
        // show up as a request.
        test_support::write_file(sandbox_ / "nodes.json", "[{\"id\":\"n1\",\"url\":\"" + server_.url() + "\"}]");
        test_support::make_dirs(sandbox_ / "cwd");
    }

    // Settings the sources need: direct (BOT_API_URL), through the hub, through hostbook, node files.
    CgiEnv direct(CgiEnv request) const {
        request.emplace_back("BOT_API_URL", server_.url());
        return request;
    }
    CgiEnv through_hub(CgiEnv request) const {
        request.emplace_back("BOT_MESH_HUB", server_.url());
        // Brings its own QUERY_STRING, so a request passed in must carry credentials only, in
        // headers or cookies.
        request.emplace_back("QUERY_STRING", "node=n1");
        return request;
    }
    CgiEnv through_hostbook(CgiEnv request) const {
        request.emplace_back("HOSTBOOK_BIN", sandbox_ / "tools/hostbook");
        return request;
    }
    CgiEnv with_node_files(CgiEnv request) const {
        request.emplace_back("BOT_NODE_FILES", sandbox_ / "nodes.json");
        return request;
    }

    // The server and the tool log keep everything since the fixture began, so the counts taken
    // before the run mark where this case starts. Cases therefore have to run one at a time.
    void run(const MetricsAttack& attack, AttackLedger& ledger) {
        const std::size_t requests_before = server_.requests().size();
        const int hostbook_runs_before = test_support::fake_tool_runs(sandbox_ / "tools", "hostbook");
        // The request is passed as the environment unchanged; unlike the session-slots suite, no
        // gate defaults are added.
        const test_support::CgiResult result = test_support::run_cgi(
            test_support::program_path("node-metrics"), attack.request, sandbox_ / "cwd", 25s);
        ledger.expect(result.exit_status == 0, attack.name, "exit status " + std::to_string(result.exit_status));
        ledger.expect(result.err.empty(), attack.name, "wrote to stderr: " + printable(result.err));
        ledger.expect(result.out == attack.expected, attack.name, "answered " + printable(result.out));

        std::vector<RecordedRequest> requests = server_.requests();
        requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(requests_before));
        // Runs before the hub requests are dropped below, so that a header injected into a hub
        // call is found too.
        for (const RecordedRequest& request : requests) {
            check_no_injection(attack.name, request, ledger);
        }
        // What is left are calls to the node itself. The lookup at the hub goes to the same server
        // and would otherwise count as one more.
        std::erase_if(requests, [](const RecordedRequest& r) { return r.path.ends_with("/mesh/nodes"); });
        if (attack.hostbook_argv) {
            check_hostbook(attack, hostbook_runs_before, ledger);
        }
        // Demands an exact count, so a second request smuggled into the first, or an expanded URL,
        // is a breach even when the answer is right.
        const bool called_as_expected = ledger.expect(requests.size() == (attack.node.called ? 1u : 0u), attack.name,
                                                      "the node received " + std::to_string(requests.size()) + " requests");
        if (called_as_expected && !requests.empty()) {
            check_node_saw(attack, requests[0], ledger);
        }
    }

    void check_hostbook(const MetricsAttack& attack, int runs_before, AttackLedger& ledger) {
        const std::string tools = sandbox_ / "tools";
        const int runs = test_support::fake_tool_runs(tools, "hostbook");
        // Runs are numbered from 0, so the count before the case is also the index of its run:
        // after 3 earlier runs the new one is number 3. The arguments are read only if that run
        // exists.
        if (ledger.expect(runs == runs_before + 1, attack.name, "hostbook ran " + std::to_string(runs - runs_before) + " times")) {
            // Comparing the whole list shows that a value with spaces, line feeds or shell
            // characters stayed one argument.
            ledger.expect(test_support::fake_tool_argv(tools, "hostbook", runs_before) == *attack.hostbook_argv,
                          attack.name, "hostbook received other arguments");
        }
    }

    static void check_no_injection(const std::string& name, const RecordedRequest& request, AttackLedger& ledger) {
        // Only the end is compared, since a base URL may put a path of its own in front, as the
        // case with "/{a,b}" does.
        const bool known_path = request.path.ends_with("/sglang_metrics") || request.path.ends_with("/mesh/nodes");
        ledger.expect(known_path, name, "the server was asked for " + printable(request.path));
        // X-Injected is the header that the payloads try to add, so a single occurrence proves
        // that a value became a header.
        ledger.expect(request.header_values("X-Injected").empty(), name, "a header was injected");
        for (const auto& [header, value] : request.headers) {
            ledger.expect(value.find_first_of("\r\n") == std::string::npos, name, "header " + header + " spans lines");
        }
    }

    static void check_node_saw(const MetricsAttack& attack, const RecordedRequest& request, AttackLedger& ledger) {
        if (attack.node.query) {
            ledger.expect(request.query == *attack.node.query, attack.name, "node query was " + printable(request.query));
        }
        if (attack.node.password_headers) {
            // The lists are compared whole, so a header sent twice differs from one sent once.
            ledger.expect(request.header_values("X-Bot-Password") == *attack.node.password_headers, attack.name,
                          "X-Bot-Password headers differ");
        }
        if (attack.node.authorization_headers) {
            ledger.expect(request.header_values("Authorization") == *attack.node.authorization_headers, attack.name,
                          "Authorization headers differ");
        }
    }

    std::vector<MetricsAttack> credential_attacks() const {
        const NodeSeen no_credentials = called_with("id=", {}, {});
        auto pwd = [&](const std::string& value) { return direct({{"QUERY_STRING", "pwd=" + value}, {"KXQ_QS_IS_RAW", "1"}}); };
        const std::string long_token = "a.b." + std::string(test_support::longest_value(), 'x');
        return {
            {"pwd with CR LF and a header", pwd("a%0D%0AX-Injected:%201"), k_relayed, no_credentials},
            {"pwd with CR LF CR LF and a second request", pwd("a%0D%0A%0D%0AGET%20/x%20HTTP/1.1%0D%0AHost:%20h"),
             k_relayed, no_credentials},
            {"pwd with a line feed", pwd("a%0AX-Injected:1"), k_relayed, no_credentials},
            {"pwd with a carriage return", pwd("a%0DX-Injected:1"), k_relayed, no_credentials},
            {"pwd with a tab", pwd("a%09b"), k_relayed, no_credentials},
            {"pwd with DEL", pwd("a%7Fb"), k_relayed, no_credentials},
            {"X-Bot-Password with CR LF", direct({{"HTTP_X_BOT_PASSWORD", "a\r\nX-Injected: 1"}}), k_relayed,
             no_credentials},
            {"pwd with CR LF beside a clean X-Bot-Password",
             direct({{"QUERY_STRING", "pwd=a%0D%0AX-Injected:%201"},
                     {"KXQ_QS_IS_RAW", "1"},
                     {"HTTP_X_BOT_PASSWORD", "clean"}}),
             k_relayed, called_with("id=", {"clean"}, {"Bearer clean"})},
            {"pwd %00 stays as written", pwd("%00"), k_relayed, called_with("id=", {"%00"}, {"Bearer %00"})},
            {"pwd like an option", pwd("-o"), k_relayed, called_with("id=", {"-o"}, {"Bearer -o"})},
            {"pwd like a curl config", pwd("--config%20/etc/passwd"), k_relayed,
             called_with("id=", {"--config /etc/passwd"}, {"Bearer --config /etc/passwd"})},
            {"pwd not UTF-8", pwd("%FF%FE"), k_relayed, called_with("id=")},
            {"kx_token with CR LF", through_hub({{"HTTP_COOKIE", "kx_token=a.b.c\r\nX-Injected: 1"}}), k_relayed,
             no_credentials},
            {"bearer token with CR LF", through_hub({{"HTTP_AUTHORIZATION", "Bearer a.b.c\r\nX-Injected: 1"}}),
             k_relayed, no_credentials},
            {"bearer token with a tab", through_hub({{"HTTP_AUTHORIZATION", "Bearer a.b\t.c"}}), k_relayed,
             no_credentials},
            {"bearer token with CR LF beside a clean kx_token",
             through_hub({{"HTTP_AUTHORIZATION", "Bearer a.b.c\r\nX-Injected: 1"}, {"HTTP_COOKIE", "kx_token=d.e.f"}}),
             k_relayed, called_with("id=", {}, {"Bearer d.e.f"})},
            {"bearer token (control)", through_hub({{"HTTP_AUTHORIZATION", "Bearer a.b.c"}}), k_relayed,
             called_with("id=", {}, {"Bearer a.b.c"})},
            {"longest kx_token", through_hub({{"HTTP_COOKIE", "kx_token=" + long_token}}), k_relayed,
             called_with("id=", {}, {"Bearer " + long_token.substr(0, 8191)})},
            {"kx_token with two equals signs", through_hub({{"HTTP_COOKIE", "kx_token==a.b.c"}}), k_relayed,
             called_with("id=", {}, {"Bearer =a.b.c"})},
            {"kx_token without a value", through_hub({{"HTTP_COOKIE", "kx_token;kx_token=;x=a.b.c"}}), k_relayed,
             no_credentials},
            {"kx_token as the end of another name", through_hub({{"HTTP_COOKIE", "xkx_token=a.b.c"}}), k_relayed,
             no_credentials},
            {"longest cookie without a token", through_hub({{"HTTP_COOKIE", k_long_garbage}}), k_relayed,
             no_credentials},
            {"cookie of separators only", through_hub({{"HTTP_COOKIE", ";;;; ;=;=="}}), k_relayed, no_credentials},
        };
    }

    std::vector<MetricsAttack> value_attacks() const {
        auto query = [&](const std::string& text) { return direct({{"QUERY_STRING", text}, {"KXQ_QS_IS_RAW", "1"}}); };
        return {
            {"url with CR LF and a Host header", query("url=http://h/x%0D%0AHost:%20evil"), k_invalid_url,
             not_called()},
            {"url like an option", query("url=-o"), k_invalid_url, not_called()},
            {"url like a curl config", query("url=--config"), k_invalid_url, not_called()},
            {"url to a local file", query("url=file:///etc/passwd"), k_invalid_url, not_called()},
            {"url with an upper-case scheme", query("url=HTTP://h"), k_invalid_url, not_called()},
            {"url carrying another parameter", query("url=http://h%26fresh%3D1"), k_invalid_url, not_called()},
            {"url with a space and an option", query("url=http://h%20-o%20x"), k_invalid_url, not_called()},
            {"url with %00", query("url=http://h/%00"), k_invalid_url, not_called()},
            {"url not UTF-8", query("url=http://h/%FF"), k_invalid_url, not_called()},
            {"url with dot-dot steps", query("url=http://h/%2e%2e/x"), k_relayed, called_with("id=&url=http://h/../x")},
            {"id carrying another parameter", query("id=a%26node%3Dx%23f"), k_relayed,
             called_with("id=a%26node%3Dx%23f")},
            {"id like an option", query("id=-o"), k_relayed, called_with("id=-o")},
            {"id like a curl config", query("id=--config%20/etc/passwd"), k_relayed,
             called_with("id=--config%20%2Fetc%2Fpasswd")},
            {"id $(command)", query("id=$(touch%20pwned)"), k_relayed, called_with("id=%24%28touch%20pwned%29")},
            {"id %00", query("id=%00"), k_relayed, called_with("id=%2500")},
            {"id not UTF-8", query("id=%FF%FE"), k_relayed, called_with("id=%FF%FE")},
            {"id with CR LF and a header", query("id=a%0D%0AX-Injected:%201"), k_relayed,
             called_with("id=a%0D%0AX-Injected%3A%201")},
            {"fresh with CR LF", query("fresh=1%0D%0A"), k_relayed, called_with("id=")},
            {"longest malformed query", query(k_long_garbage), k_relayed, called_with("id=")},
            {"REQUEST_URI with another id", direct({{"QUERY_STRING", "id=good"}, {"REQUEST_URI", "/m?id=evil"}}),
             k_relayed, called_with("id=good")},
            {"BOT_API_URL naming a local file",
             {{"BOT_API_URL", "file://" + (sandbox_ / "nodes.json") + "?"}},
             k_empty_response,
             not_called()},
            {"BOT_API_URL that is a curl option",
             {{"BOT_API_URL", "-K" + (sandbox_ / "cwd")}},
             k_empty_response,
             not_called()},
            {"BOT_API_URL with a glob", {{"BOT_API_URL", server_.url() + "/{a,b}"}}, k_relayed, called_with("id=")},
        };
    }

    std::vector<MetricsAttack> child_attacks() const {
        const std::string nodes_path = sandbox_ / "nodes.json";
        // The arguments hostbook must receive for a lookup by id; the user and the node each fill
        // one place behind their option, whatever they look like.
        auto get = [](const std::string& user, const std::string& node) {
            return Values{"get", "--uid", user, "--id", node};
        };
        // The user travels in its own variable and is written plain; the node is percent-encoded
        // as part of the query.
        auto ask = [&](const std::string& user, const std::string& query) {
            return through_hostbook({{"X_USER_ID", user}, {"QUERY_STRING", query}, {"KXQ_QS_IS_RAW", "1"}});
        };
        // The node of 300 bytes reaches the tool as its first 255 bytes. With an id but no node,
        // the program asks for the list instead of one entry. The last two rows configure no
        // hostbook and rely on the node file, where a path given as the node must match no entry.
        return {
            {"node like an option", ask("u1", "node=-o"), k_not_found, not_called(), get("u1", "-o")},
            {"node like a config option", ask("u1", "node=--config=/etc/passwd"), k_not_found, not_called(), get("u1", "--config=/etc/passwd")},
            {"node $(command)", ask("u1", "node=$(touch%20pwned)"), k_not_found, not_called(), get("u1", "$(touch pwned)")},
            {"node with backquotes, pipes and ampersands", ask("u1", "node=%60touch%20pwned%60;x|y%26z"), k_not_found, not_called(), get("u1", "`touch pwned`;x|y&z")},
            {"node with a line feed", ask("u1", "node=a%0Atouch%20pwned"), k_not_found, not_called(), get("u1", "a\ntouch pwned")},
            {"node of 300 bytes", ask("u1", "node=" + std::string(300, 'n')), k_not_found, not_called(), get("u1", std::string(255, 'n'))},
            {"user like an option", ask("-o", "node=n"), k_not_found, not_called(), get("-o", "n")},
            {"user with a command", ask("; touch pwned #", "node=n"), k_not_found, not_called(), get("; touch pwned #", "n")},
            {"user like a config option, no node", ask("--config=/etc/passwd", "id=x"), k_not_found, not_called(), Values{"list", "--uid", "--config=/etc/passwd"}},
            {"node a path beside the node files", with_node_files({{"QUERY_STRING", "node=../../etc/passwd"}}), k_not_found, not_called()},
            {"node the node file's own path", with_node_files({{"QUERY_STRING", "node=" + nodes_path}}), k_not_found, not_called()},
        };
    }

    ScopedTempDir sandbox_;
    FixtureServer server_;
};

TEST_F(NodeMetricsAttacks, EveryInputGetsItsAnswerAndNothingMore) {
    AttackLedger ledger("node-metrics");
    // The tables are built by member functions, since their rows hold the running server's URL and
    // sandbox paths.
    for (const std::vector<MetricsAttack>& table : {credential_attacks(), value_attacks(), child_attacks()}) {
        for (const MetricsAttack& attack : table) {
            ledger.tried();
            run(attack, ledger);
        }
    }
    // Searched once at the end, so a mark tells that a payload ran but not which one.
    for (const std::string& mark : planted_marks(sandbox_.path())) {
        ledger.breach("shell payload", "created " + mark);
    }
}

}  // namespace
