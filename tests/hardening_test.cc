// The built programs against the local and supply-side attacks: hostile files in session stores
// and checkouts (links, FIFOs, devices, huge files), a planted bot cache folder, hung and hostile
// child tools, tool paths that a shell would expand, base URLs that name another protocol or a
// curl option, nodes that send without end, and the process table that shows every argument.
// Each case runs the real binary with the hostile file, tool or node in place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "expected_answers.h"
#include "fixture_server.h"
#include "posix_owners.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test_servers::FixtureServer;
using test_servers::RecordedRequest;
using test_support::CgiEnv;
using test_support::printable;
using test_support::CgiProcess;
using test_support::make_dirs;
using test_support::ScopedTempDir;
using test_support::write_file;
using Values = std::vector<std::string>;

using namespace expected_answers;
const std::string k_too_large = k_bad_gateway + "{\"error\":\"response too large\"}\n";
// What a client and the server's configuration put in the environment that no child may see.
const CgiEnv k_request_secrets = {{"HTTP_AUTHORIZATION", "Bearer a.b.c"}, {"HTTP_COOKIE", "kx_token=d.e.f"},
                                  {"HTTP_X_BOT_PASSWORD", "pw"}, {"HTTP_PROXY_AUTHORIZATION", "Basic cHc="},
                                  {"HTTP_X_API_KEY", "api-key"}, {"HTTP_PROXY", "http://127.0.0.1:9"},
                                  {"BOT_PASSWORD", "pw"}};
// How often each stop case runs: a stop lost in a narrow window shows only now and then.
constexpr int k_stop_rounds = 20;
constexpr long k_memory_limit_kib = 100 * 1024;
constexpr std::size_t k_relay_cap = 64u << 20;
constexpr std::size_t k_meta_limit = 256 * 1024;
constexpr std::int64_t k_slots_limit = 16 << 20;
constexpr long k_stream_memory_limit_kib = 40 * 1024;

void make_executable(const std::string& path) {
    ::chmod(path.c_str(), 0755);
}

// The system's curl, which the recording curl below hands each run to.
std::string real_curl() {
    for (const char* path : {"/usr/bin/curl", "/usr/local/bin/curl", "/bin/curl"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return "curl";
}

// True when the built program carries a sanitizer runtime, which neither a preloaded allocator
// nor an address-space limit can run beside.
bool built_with_sanitizer(const std::string& program) {
    return test_support::read_file(program).find("__asan_init") != std::string::npos;
}

// True while process `pid` exists and is not a zombie.
bool process_alive(long pid) {
    const std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// True while a process of the group `group` exists and is not a zombie.
bool group_alive(long group) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = test_support::read_file(entry.path().string() + "/stat");
        const std::size_t end = stat.rfind(')');
        if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z') {
            continue;
        }
        // After ") " come the state, the parent and the process group.
        std::istringstream fields(stat.substr(end + 2));
        std::string state;
        long parent = 0;
        long process_group = 0;
        if (fields >> state >> parent >> process_group && process_group == group) {
            return true;
        }
    }
    return false;
}

bool group_gone_within(long group, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (group_alive(group)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool gone_within(long pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The process id written to `path`, once it is there.
std::optional<long> wait_for_pid_file(const std::string& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string text = test_support::read_file(path);
        if (!text.empty() && text.back() == '\n') {
            return std::stol(text);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Peak resident memory of process `pid` so far, in KiB (VmHWM); -1 when it cannot be read.
long peak_memory_kib(long pid) {
    const std::string status = test_support::read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// A fake tool body that records its own process id and that of a child it waits for forever,
// so a test can see whether the tool's whole process group was ended.
const std::string k_hang_body = "sleep 1000 & echo $! > \"$runs/$n.sleep\"; echo $$ > \"$runs/$n.pid\"; wait";
// A fake tool body line that records what the tool's standard input is.
const std::string k_record_stdin = "readlink /proc/$$/fd/0 > \"$runs/$n.stdin\"";

std::string run_file(const std::string& dir, const std::string& tool, int run, const std::string& kind) {
    return dir + "/" + tool + ".runs/" + std::to_string(run) + "." + kind;
}

// Kills `program` with SIGKILL, which leaves it no chance to end its children, once its tool in
// `tools` (written with k_hang_body) hangs; the tool, the program's own child, must end within a
// second all the same. What the tool started itself is no child of the program: it is ended here,
// and so is a tool that survived.
void expect_hung_tool_ends_with_killed_program(CgiProcess& program, const std::string& tools, const std::string& tool) {
    const std::optional<long> tool_pid = wait_for_pid_file(run_file(tools, tool, 0, "pid"), 5s);
    const std::optional<long> left = wait_for_pid_file(run_file(tools, tool, 0, "sleep"), 1s);
    ASSERT_TRUE(tool_pid && left);
    program.send_signal(SIGKILL);
    EXPECT_TRUE(gone_within(program.pid(), 1s));
    const bool tool_gone = gone_within(*tool_pid, 1s);
    EXPECT_TRUE(tool_gone) << tool << " outlived the program";
    for (long survivor : {tool_gone ? 0 : *tool_pid, *left}) {
        if (survivor > 0) {
            ::kill(static_cast<pid_t>(survivor), SIGKILL);
        }
    }
}

// Expects that the environment a fake tool recorded holds no request header (every HTTP_*
// variable), node password or query, and still the server's own settings (`kept`).
void expect_no_request_variables(const std::map<std::string, std::string>& env, const std::string& tool,
                                 const std::string& kept) {
    for (const auto& [name, value] : env) {
        EXPECT_FALSE(name.starts_with("HTTP_")) << tool << " sees " << name;
    }
    for (const char* name : {"BOT_PASSWORD", "QUERY_STRING", "REQUEST_URI"}) {
        EXPECT_EQ(env.count(name), 0u) << tool << " sees " << name;
    }
    EXPECT_EQ(env.count(kept), 1u) << tool << " lost " << kept;
}

// True unless `signal_number` is SIGHUP on the FastCGI front: SIGHUP is how a CGI process learns
// that its web server has gone, while a resident server stops on SIGTERM or SIGINT.
bool stops_this_front(int signal_number) {
    return signal_number != SIGHUP || test_support::test_front() == test_support::Front::cgi;
}

// The status a stopped run ends with while its reader never reads: 0 for a CGI process, which
// exits; -1 on the FastCGI front, where no FCGI_END_REQUEST gets through the full connection.
int status_with_output_unread() {
    return test_support::test_front() == test_support::Front::cgi ? 0 : -1;
}

// Sends `signal_number` to `process`, which must then end within a second with `status`, and
// the process group `child_group` with it; true when it did. Standard output is not read until
// the process has gone, so a reader that never reads holds it no longer.
bool stops_at_once(CgiProcess& process, int signal_number, std::optional<long> child_group, int status) {
    process.send_signal(signal_number);
    const bool gone = gone_within(process.pid(), 1s);
    EXPECT_TRUE(gone) << "still runs after signal " << signal_number;
    const std::optional<int> ended = process.wait_exit(1s);
    EXPECT_EQ(ended, status);
    const bool group_gone = !child_group || group_gone_within(*child_group, 1s);
    EXPECT_TRUE(group_gone) << "a child of group " << *child_group << " survived";
    return gone && ended == status && group_gone;
}

// A script that runs `program` (with the script's arguments, as a resident server gets them) with
// standard input taken from `input` and, when `memory_kib` is set, an address-space limit, so that
// a fault cannot take the whole machine's memory.
std::string wrapper_script(const std::string& dir, const std::string& program, const std::string& input,
                           long memory_kib = 0) {
    const std::string path = dir + "/run-" + std::filesystem::path(program).filename().string();
    std::string text = "#!/bin/sh\n";
    if (memory_kib > 0) {
        text += "ulimit -v " + std::to_string(memory_kib) + "\n";
    }
    text += "exec '" + program + "' \"$@\" < '" + input + "'\n";
    write_file(path, text);
    make_executable(path);
    return path;
}

// `env` with the variables of `extra` set to its values (replacing, adding or, for an empty
// value, removing them).
CgiEnv with(CgiEnv env, const CgiEnv& extra) {
    for (const auto& [name, value] : extra) {
        std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
        if (!value.empty()) {
            env.emplace_back(name, value);
        }
    }
    return env;
}

// --------------------------------------------------------------------------------------------
// node-metrics

struct MeasuredRun {
    bool answer_matches = false;
    int exit_status = -1;
    long peak_kib = -1;
    std::string answer_start;
};

// Runs the program in a forked helper whose only waited-for descendants are the program and its
// children, so the helper's RUSAGE_CHILDREN peak is theirs.
MeasuredRun run_measured(const std::string& program, const CgiEnv& env, const std::string& cwd,
                         const std::string& expected) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return {};
    }
    test_support::UniqueFd read_end(fds[0]);
    test_support::UniqueFd write_end(fds[1]);
    const pid_t helper = ::fork();
    if (helper == 0) {
        std::string report = "0 -1 -1 ";
        try {
            const test_support::CgiResult result = test_support::run_cgi(program, env, cwd, 60s);
            rusage usage{};
            ::getrusage(RUSAGE_CHILDREN, &usage);
            report = std::to_string(result.out == expected) + " " + std::to_string(result.exit_status) + " " +
                     std::to_string(usage.ru_maxrss) + " " + printable(result.out.substr(0, 120));
        } catch (...) {
        }
        const ssize_t ignored = ::write(write_end.get(), report.data(), report.size());
        static_cast<void>(ignored);
        ::_exit(0);
    }
    test_support::ChildProcess helper_process(helper);
    write_end.reset();
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) {
        report.append(buffer, static_cast<std::size_t>(n));
    }
    helper_process.reap();
    MeasuredRun run;
    std::size_t first = report.find(' ');
    std::size_t second = report.find(' ', first + 1);
    std::size_t third = report.find(' ', second + 1);
    if (third == std::string::npos) {
        return run;
    }
    run.answer_matches = report[0] == '1';
    run.exit_status = std::stoi(report.substr(first + 1, second - first - 1));
    run.peak_kib = std::stol(report.substr(second + 1, third - second - 1));
    run.answer_start = report.substr(third + 1);
    return run;
}

// A loopback node and mesh hub (one server plays both; the hub lists n1), a folder for fake
// tools that comes first on the search path, and a working folder.
class NodeMetricsHardening : public ::testing::Test {
protected:
    NodeMetricsHardening() {
        server_.set_metrics_answer(200, k_node_body);
        server_.set_nodes_answer(200, "{\"nodes\":[{\"id\":\"n1\"}]}");
        make_dirs(bin());
        make_dirs(sandbox_ / "cwd");
    }

    std::string bin() const { return sandbox_ / "bin"; }
    std::string program() const { return test_support::program_path("node-metrics"); }

    // A curl first on the search path that records each run (its process id too) and then
    // becomes the real curl, standard input included.
    void put_recording_curl() {
        test_support::write_fake_tool(bin(), "curl", "echo $$ > \"$runs/$n.pid\"\nexec '" + real_curl() + "' \"$@\"");
    }

    CgiEnv with_path(CgiEnv env) const { return with(std::move(env), {{"PATH", bin() + ":/usr/bin:/bin"}}); }

    test_support::CgiResult run(const CgiEnv& env, std::chrono::milliseconds timeout = 30s) {
        return test_support::run_cgi(program(), with_path(env), sandbox_ / "cwd", timeout);
    }

    // Requests the server received from index `first` on whose path ends in `suffix`.
    std::vector<RecordedRequest> requests_since(std::size_t first, std::string_view suffix = "") const {
        std::vector<RecordedRequest> found;
        const std::vector<RecordedRequest> all = server_.requests();
        for (std::size_t i = first; i < all.size(); ++i) {
            if (all[i].path.ends_with(suffix)) {
                found.push_back(all[i]);
            }
        }
        return found;
    }

    ScopedTempDir sandbox_;
    FixtureServer server_;
};

// Passwords, bearer tokens and cookie values reach curl through a pipe, never on its command
// line, where every local account could read them; the node and the hub still get each header.
TEST_F(NodeMetricsHardening, CredentialsNeverStandInAChildsArguments) {
    struct Case {
        const char* name;
        CgiEnv env;
        Values secrets;
        Values node_passwords;
        Values node_authorizations;
        std::optional<Values> hub_authorizations;  // unset: the hub is not asked
    };
    const std::string hub = server_.url();
    const std::vector<Case> cases = {
        {"pwd towards a plain node", {{"QUERY_STRING", "id=s1&pwd=pw-secret-1"}, {"BOT_API_URL", hub}},
         {"pw-secret-1"}, {"pw-secret-1"}, {"Bearer pw-secret-1"}, std::nullopt},
        {"X-Bot-Password towards a plain node", {{"QUERY_STRING", "id=s1"}, {"HTTP_X_BOT_PASSWORD", "hdr-secret-2"}, {"BOT_API_URL", hub}},
         {"hdr-secret-2"}, {"hdr-secret-2"}, {"Bearer hdr-secret-2"}, std::nullopt},
        {"bearer token to the hub and a hub node", {{"QUERY_STRING", "id=s1&node=n1&pwd=pw-secret-3"}, {"HTTP_AUTHORIZATION", "Bearer tok.en.secret-4"}, {"BOT_MESH_HUB", hub}},
         {"pw-secret-3", "tok.en.secret-4"}, {"pw-secret-3"}, {"Bearer tok.en.secret-4"}, Values{"Bearer tok.en.secret-4"}},
        {"kx_token cookie to the hub and a hub node", {{"QUERY_STRING", "id=s1&node=n1"}, {"HTTP_COOKIE", "theme=dark; kx_token=coo.kie.secret-5"}, {"BOT_MESH_HUB", hub}},
         {"coo.kie.secret-5"}, {}, {"Bearer coo.kie.secret-5"}, Values{"Bearer coo.kie.secret-5"}},
    };
    put_recording_curl();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int runs_before = test_support::fake_tool_runs(bin(), "curl");
        const std::size_t requests_before = server_.requests().size();
        const test_support::CgiResult result = run(c.env);
        EXPECT_EQ(result.out, k_relayed);
        const int runs = test_support::fake_tool_runs(bin(), "curl");
        EXPECT_EQ(runs - runs_before, c.hub_authorizations ? 2 : 1);
        for (int i = runs_before; i < runs; ++i) {
            for (const std::string& arg : test_support::fake_tool_argv(bin(), "curl", i)) {
                for (const std::string& secret : c.secrets) {
                    EXPECT_EQ(arg.find(secret), std::string::npos) << "curl run " << i << " argument " << arg;
                }
            }
        }
        const std::vector<RecordedRequest> node = requests_since(requests_before, "/sglang_metrics");
        ASSERT_EQ(node.size(), 1u);
        EXPECT_EQ(node[0].header_values("X-Bot-Password"), c.node_passwords);
        EXPECT_EQ(node[0].header_values("Authorization"), c.node_authorizations);
        const std::vector<RecordedRequest> hub_requests = requests_since(requests_before, "/mesh/nodes");
        if (c.hub_authorizations) {
            ASSERT_EQ(hub_requests.size(), 1u);
            EXPECT_EQ(hub_requests[0].header_values("Authorization"), *c.hub_authorizations);
        } else {
            EXPECT_TRUE(hub_requests.empty());
        }
    }
}

// A base URL from any source can name neither another protocol nor a curl option, nor make
// curl expand {} or []: each is answered like a node that cannot be reached.
TEST_F(NodeMetricsHardening, BaseUrlsReachOnlyHttpNodes) {
    const std::string secret = sandbox_ / "secret.txt";
    write_file(secret, "SECRET-FILE-CONTENT");
    write_file(sandbox_ / "hub.json", "{\"nodes\":[{\"id\":\"n1\"}]}");
    const std::string file_url = "file://" + secret + "?";
    // With the base URL -K<folder>, curl would read "<folder>/sglang_metrics?id=s1" as its config.
    write_file(sandbox_ / "k/sglang_metrics?id=s1",
               "url = \"file://" + secret + "\"\noutput = \"" + (sandbox_ / "pwned-by-config") + "\"\n");
    write_file(sandbox_ / "nodes.json", "[{\"id\":\"n1\",\"url\":\"" + file_url + "\"}]");
    test_support::write_fake_tool(bin(), "hostbook", "printf '{\"ok\":true,\"url\":\"%s\"}' '" + file_url + "'");
    const std::string port = server_.url().substr(server_.url().rfind(':') + 1);

    struct Case {
        const char* name;
        CgiEnv env;
        std::string answer;
        std::size_t requests;  // requests the loopback server may receive
    };
    const std::vector<Case> cases = {
        {"file URL in BOT_API_URL", {{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", file_url}}, k_empty_response, 0},
        {"file URL in a node file", {{"QUERY_STRING", "id=s1&node=n1"}, {"BOT_NODE_FILES", sandbox_ / "nodes.json"}}, k_empty_response, 0},
        {"file URL from hostbook get", {{"QUERY_STRING", "id=s1&node=n1"}, {"X_USER_ID", "u1"}, {"HOSTBOOK_BIN", bin() + "/hostbook"}}, k_empty_response, 0},
        {"file URL as the mesh hub", {{"QUERY_STRING", "id=s1&node=n1"}, {"BOT_MESH_HUB", "file://" + (sandbox_ / "hub.json") + "?"}}, k_not_found, 0},
        {"gopher URL with raw bytes", {{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", "gopher://127.0.0.1:" + port + "/_GET%20/gopher%20HTTP/1.0%0D%0A%0D%0A"}}, k_empty_response, 0},
        {"dict URL", {{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", "dict://127.0.0.1:" + port + "/x"}}, k_empty_response, 0},
        {"base URL that is a config option", {{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", "-K" + (sandbox_ / "k")}}, k_empty_response, 0},
        {"base URL with a brace list", {{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", server_.url() + "/{a,b}"}}, k_relayed, 1},
        {"base URL with a range", {{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", server_.url() + "/[1-3]"}}, k_relayed, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server_.requests().size();
        const test_support::CgiResult result = run(c.env);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, c.answer) << printable(result.out);
        EXPECT_EQ(result.out.find("SECRET-FILE-CONTENT"), std::string::npos);
        EXPECT_EQ(requests_since(before).size(), c.requests);
        EXPECT_FALSE(test_support::file_exists(sandbox_ / "pwned-by-config"));
    }
}

// A base URL is scheme, host, optional port and a plain path: a query or fragment would drop
// the /sglang_metrics suffix (any path on any host fetched and relayed), user information would
// stand on curl's command line. Whichever source names such a URL, curl is never run with it.
TEST_F(NodeMetricsHardening, MalformedBaseUrlsNeverReachCurl) {
    struct Case {
        const char* name;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"query", "http://127.0.0.1:9/admin?"},
        {"fragment", "http://127.0.0.1:9/admin#"},
        {"user and password", "http://user:pw-secret@127.0.0.1:9"},
        {"at sign in the path", "http://127.0.0.1:9/a@b"},
        {"space", "http://127.0.0.1:9/a b"},
        {"control byte", "http://127.0.0.1:9/a\x01"},
        {"line feed", "http://127.0.0.1:9/a\nb"},
        {"no host", "http:///x"},
        {"host with a backslash", "http://h\\x/"},
        {"empty port", "http://h:/x"},
        {"port of six digits", "http://h:123456"},
        {"unclosed IPv6 address", "http://[::1/x"},
        {"upper-case scheme", "HTTP://127.0.0.1:9"},
    };
    test_support::write_fake_tool(bin(), "curl", "printf 'ok\\nKXHTTPSTATUS:200'");
    write_file(sandbox_ / "answer", "");
    test_support::write_fake_tool(bin(), "hostbook", "cat '" + (sandbox_ / "answer") + "'");
    auto json_string = [](const std::string& text) {
        std::string quoted = "\"";
        for (const char c : text) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            quoted += (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 32) ? escaped : std::string(1, c);
        }
        return quoted + "\"";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(sandbox_ / "nodes.json", "[{\"id\":\"n1\",\"url\":" + json_string(c.url) + "}]");
        write_file(sandbox_ / "answer", "{\"ok\":true,\"url\":" + json_string(c.url) + "}");
        const std::vector<std::pair<const char*, CgiEnv>> sources = {
            {"BOT_API_URL", {{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", c.url}}},
            {"node file", {{"QUERY_STRING", "id=s1&node=n1"}, {"BOT_NODE_FILES", sandbox_ / "nodes.json"}}},
            {"hostbook get", {{"QUERY_STRING", "id=s1&node=n1"}, {"X_USER_ID", "u1"}, {"HOSTBOOK_BIN", bin() + "/hostbook"}}},
        };
        for (const auto& [source, env] : sources) {
            SCOPED_TRACE(source);
            const test_support::CgiResult result = run(env);
            EXPECT_EQ(result.exit_status, 0);
            EXPECT_EQ(result.out, k_empty_response) << printable(result.out);
        }
        // As the mesh hub's address, it is not asked for its node list either.
        EXPECT_EQ(run({{"QUERY_STRING", "id=s1&node=n1"}, {"BOT_MESH_HUB", c.url}}).out, k_not_found);
        EXPECT_EQ(test_support::fake_tool_runs(bin(), "curl"), 0);
    }
    // The accepted forms still reach curl, each URL one argument as it stands.
    const std::vector<std::string> accepted = {"http://[::1]:9/x", "https://gpu-1.example_x.org", "http://10.0.0.7:30000/p/{a}"};
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        SCOPED_TRACE(accepted[i]);
        EXPECT_EQ(run({{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", accepted[i]}}).out, k_json_utf8_head + "ok\n");
        const Values argv = test_support::fake_tool_argv(bin(), "curl", static_cast<int>(i));
        EXPECT_NE(std::find(argv.begin(), argv.end(), accepted[i] + "/sglang_metrics?id=s1"), argv.end());
    }
}

// The answer buffer grows with the answer: a small answer needs little memory, so it relays
// under an address-space limit far below the largest answer relayed.
TEST_F(NodeMetricsHardening, SmallAnswerRelaysUnderATightMemoryLimit) {
    if (built_with_sanitizer(program())) {
        GTEST_SKIP() << "a sanitizer runtime reserves more address space than the limit";
    }
    constexpr long k_tight_limit_kib = 50 * 1000;
    test_support::write_fake_tool(bin(), "curl", "printf '{\"a\":1}\\nKXHTTPSTATUS:200'");
    write_file(sandbox_ / "no-input", "");
    const std::string limited = wrapper_script(sandbox_.path(), program(), sandbox_ / "no-input", k_tight_limit_kib);
    const test_support::CgiResult result = test_support::run_cgi(
        limited, with_path({{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", "http://node"}}), sandbox_ / "cwd");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, k_json_utf8_head + "{\"a\":1}\n");
}

// A node folder full of links to one large file is merged only up to 16 MiB, so one request
// cannot take gigabytes; the nodes of the files merged are still found.
TEST_F(NodeMetricsHardening, MergedNodeListStaysWithinItsLimit) {
    constexpr int k_links = 80;
    constexpr long k_bound_kib = 120 * 1024;
    const std::string padding(880000, 'p');
    write_file(sandbox_ / "big.json", "[{\"id\":\"n1\",\"url\":\"" + server_.url() + "\",\"pad\":\"" + padding + "\"}]");
    make_dirs(sandbox_ / "nodes");
    for (int i = 0; i < k_links; ++i) {
        const std::string link = sandbox_ / ("nodes/" + std::to_string(i) + ".json");
        ASSERT_EQ(::symlink((sandbox_ / "big.json").c_str(), link.c_str()), 0);
    }
    const MeasuredRun measured = run_measured(
        program(), with_path({{"QUERY_STRING", "id=s1&node=n1"}, {"BOT_NODE_FILES", sandbox_ / "nodes"}}),
        sandbox_ / "cwd", k_relayed);
    EXPECT_TRUE(measured.answer_matches) << "answer began " << measured.answer_start;
    EXPECT_EQ(measured.exit_status, 0);
    if (!built_with_sanitizer(program())) {
        EXPECT_LT(measured.peak_kib, k_bound_kib);
    }
}

// An answer over 64 MiB is refused with curl stopped, within 100 MiB of memory whatever the node
// sends; answers up to 64 MiB still relay byte for byte.
TEST_F(NodeMetricsHardening, OversizedAnswersAreRefusedWithinBoundedMemory) {
    struct Case {
        const char* name;
        std::size_t size;
        bool relayed;
    };
    const std::vector<Case> cases = {
        {"10 MB", 10'000'000, true},
        {"exactly 64 MiB", k_relay_cap, true},
        {"64 MiB and one byte", k_relay_cap + 1, false},
        {"200 MiB", 200u << 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.set_metrics_size(200, c.size);
        const std::string expected = c.relayed ? k_json_utf8_head + std::string(c.size, 'm') + "\n" : k_too_large;
        const MeasuredRun measured =
            run_measured(program(), with_path({{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", server_.url()}}),
                         sandbox_ / "cwd", expected);
        EXPECT_TRUE(measured.answer_matches) << "answer began " << measured.answer_start;
        EXPECT_EQ(measured.exit_status, 0);
        EXPECT_GT(measured.peak_kib, 0);
        // A sanitizer's allocator copies on every growth and keeps freed blocks quarantined: its
        // memory is not the program's.
        if (!built_with_sanitizer(program())) {
            EXPECT_LT(measured.peak_kib, k_memory_limit_kib);
        }
    }
}

// When the memory for curl's output cannot be had, the program still answers (502).
TEST_F(NodeMetricsHardening, AnswersWhenTheOutputBufferCannotBeHad) {
    SKIP_UNLESS_CGI_FRONT("the allocator is preloaded through the environment a CGI process starts with");
    if (built_with_sanitizer(program())) {
        GTEST_SKIP() << "a sanitizer runtime must come first; no allocator can be preloaded";
    }
    server_.set_metrics_size(200, 100000);
    const test_support::CgiResult result =
        run({{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", server_.url()}, {"LD_PRELOAD", KX_FAILING_ALLOC},
             {"KX_FAIL_ALLOC_FROM", "16384"}});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, k_upstream_failed);
}

// A password or bearer candidate that holds a control byte counts as not given, so the next
// source of that credential is used, exactly as when it is absent.
TEST_F(NodeMetricsHardening, CredentialsWithControlBytesCountAsAbsent) {
    struct Case {
        const char* name;
        CgiEnv env;
        Values node_passwords;
        Values node_authorizations;
    };
    const CgiEnv to_hub_node = {{"BOT_MESH_HUB", server_.url()}, {"QUERY_STRING", "id=s1&node=n1"}};
    const CgiEnv to_plain_node = {{"BOT_API_URL", server_.url()}, {"KXQ_QS_IS_RAW", "1"}};
    const std::vector<Case> cases = {
        {"bearer token with a control byte, clean cookie", with(to_hub_node, {{"HTTP_AUTHORIZATION", "Bearer a.b.c\x01" "d"}, {"HTTP_COOKIE", "kx_token=coo.kie.ok"}}),
         {}, {"Bearer coo.kie.ok"}},
        {"bearer token with DEL, clean cookie", with(to_hub_node, {{"HTTP_AUTHORIZATION", "Bearer a.b.c\x7f" "d"}, {"HTTP_COOKIE", "kx_token=coo.kie.ok"}}),
         {}, {"Bearer coo.kie.ok"}},
        {"bearer token with a tab, cookie with a control byte", with(to_hub_node, {{"HTTP_AUTHORIZATION", "Bearer a.b.\tc"}, {"HTTP_COOKIE", "kx_token=coo.kie.\x02"}}),
         {}, {}},
        {"pwd with a control byte, clean X-Bot-Password", with(to_plain_node, {{"QUERY_STRING", "id=s1&pwd=a%01b"}, {"HTTP_X_BOT_PASSWORD", "hdr-ok"}}),
         {"hdr-ok"}, {"Bearer hdr-ok"}},
        {"pwd with CR LF, clean X-Bot-Password", with(to_plain_node, {{"QUERY_STRING", "id=s1&pwd=a%0D%0AX-Injected:%201"}, {"HTTP_X_BOT_PASSWORD", "hdr-ok"}}),
         {"hdr-ok"}, {"Bearer hdr-ok"}},
        {"pwd and X-Bot-Password both with control bytes", with(to_plain_node, {{"QUERY_STRING", "id=s1&pwd=a%01b"}, {"HTTP_X_BOT_PASSWORD", "h\x01"}}),
         {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server_.requests().size();
        EXPECT_EQ(run(c.env).out, k_relayed);
        const std::vector<RecordedRequest> node = requests_since(before, "/sglang_metrics");
        ASSERT_EQ(node.size(), 1u);
        EXPECT_EQ(node[0].header_values("X-Bot-Password"), c.node_passwords);
        EXPECT_EQ(node[0].header_values("Authorization"), c.node_authorizations);
        EXPECT_TRUE(node[0].header_values("X-Injected").empty());
    }
}

// A web server that gives up on a slow node ends node-metrics; curl must not keep running.
TEST_F(NodeMetricsHardening, NoChildOutlivesTheProgram) {
    // A node that takes the connection and never answers.
    const test_support::UniqueFd silent_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int silent = silent_socket.get();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string silent_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    put_recording_curl();
    for (int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
        const int run_index = test_support::fake_tool_runs(bin(), "curl");
        CgiProcess process(program(), with_path({{"QUERY_STRING", "id=s1&pwd=p"}, {"BOT_API_URL", silent_url}}),
                           sandbox_ / "cwd");
        const std::optional<long> curl = wait_for_pid_file(run_file(bin(), "curl", run_index, "pid"), 5s);
        ASSERT_TRUE(curl);
        std::this_thread::sleep_for(300ms);
        process.send_signal(signal_number);
        EXPECT_EQ(process.wait_exit(2s), 0);
        EXPECT_TRUE(gone_within(*curl, 1s)) << "curl " << *curl << " still runs";
    }
}

// A stop signal ends node-metrics within a second and curl's whole group with it: SIGTERM the
// moment curl starts, SIGHUP (a web server closing its side), and SIGTERM while the answer
// waits for a reader that never reads.
TEST_F(NodeMetricsHardening, StopSignalsEndItAndCurlWithinASecond) {
    struct Case {
        const char* name;
        int signal_number;
        std::string curl_body;
        std::chrono::milliseconds settle;  // from curl's start to the signal
        int status = 0;
    };
    const std::string record_pid = "echo $$ > \"$runs/$n.pid\"\n";
    const std::vector<Case> cases = {
        {"SIGTERM as curl starts", SIGTERM, record_pid + "exec sleep 20", 0ms},
        {"SIGHUP as curl starts", SIGHUP, record_pid + "exec sleep 20", 0ms},
        {"SIGTERM while a 1 MiB answer waits for its reader", SIGTERM,
         record_pid + "head -c 1048576 /dev/zero | tr '\\0' m; printf '\\nKXHTTPSTATUS:200'", 150ms,
         status_with_output_unread()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!stops_this_front(c.signal_number)) {
            continue;
        }
        test_support::write_fake_tool(bin(), "curl", c.curl_body);
        for (int round = 0; round < k_stop_rounds; ++round) {
            const int run_index = test_support::fake_tool_runs(bin(), "curl");
            CgiProcess process(program(), with_path({{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", server_.url()}}),
                               sandbox_ / "cwd");
            const std::optional<long> curl = wait_for_pid_file(run_file(bin(), "curl", run_index, "pid"), 5s);
            ASSERT_TRUE(curl);
            std::this_thread::sleep_for(c.settle);
            if (!stops_at_once(process, c.signal_number, curl, c.status)) {
                ADD_FAILURE() << "in round " << round;
                break;
            }
        }
    }
}

// A tool that ends while something it started still holds its output open is not waited for
// past its end: what it wrote is used at once and what it started is ended with its group.
TEST_F(NodeMetricsHardening, ToolsAreNotWaitedForPastTheirEnd) {
    struct Case {
        const char* tool;
        std::string body;
        CgiEnv env;
    };
    const std::string leave_child = "\nsleep 1000 & echo $! > \"$runs/$n.left\"";
    const std::vector<Case> cases = {
        {"curl", "printf '%s\\nKXHTTPSTATUS:200' '" + k_node_body + "'" + leave_child,
         {{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", server_.url()}}},
        {"hostbook", "printf '{\"ok\":true,\"url\":\"%s\"}' '" + server_.url() + "'" + leave_child,
         {{"QUERY_STRING", "id=s1&node=n1"}, {"X_USER_ID", "u1"}, {"HOSTBOOK_BIN", bin() + "/hostbook"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        test_support::write_fake_tool(bin(), c.tool, c.body);
        // Far below the 10 s limit of a tool, and curl has none of ours.
        const test_support::CgiResult result = run(c.env, 5s);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, k_relayed);
        const std::optional<long> left = wait_for_pid_file(run_file(bin(), c.tool, 0, "left"), 1s);
        ASSERT_TRUE(left);
        EXPECT_TRUE(gone_within(*left, 1s)) << "what the tool started survived";
        std::filesystem::remove(bin() + "/" + c.tool);
    }
}

// A tool that hangs ends with node-metrics, also when SIGKILL ends the program.
TEST_F(NodeMetricsHardening, HungToolsEndWithAKilledProgram) {
    SKIP_UNLESS_CGI_FRONT("SIGKILL of the CGI process; a resident server's tools end with their request");
    struct Case {
        const char* tool;
        CgiEnv env;
    };
    const std::vector<Case> cases = {
        {"hostbook", {{"QUERY_STRING", "id=s1"}, {"X_USER_ID", "u1"}, {"HOSTBOOK_BIN", bin() + "/hostbook"}}},
        {"curl", {{"QUERY_STRING", "id=s1"}, {"BOT_API_URL", server_.url()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        test_support::write_fake_tool(bin(), c.tool, k_hang_body);
        CgiProcess program(this->program(), with_path(c.env), sandbox_ / "cwd");
        expect_hung_tool_ends_with_killed_program(program, bin(), c.tool);
        std::filesystem::remove(bin() + "/" + c.tool);
        std::filesystem::remove_all(bin() + "/" + c.tool + ".runs");
    }
}

// A hostbook tool that never ends is killed with its whole group after 10 s; the step yields
// nothing and the request goes on to its answer.
TEST_F(NodeMetricsHardening, HungHostbookIsKilledAfterTenSeconds) {
    test_support::write_fake_tool(bin(), "hostbook", k_hang_body);
    const auto started = std::chrono::steady_clock::now();
    const test_support::CgiResult result =
        run({{"QUERY_STRING", "id=s1"}, {"X_USER_ID", "u1"}, {"HOSTBOOK_BIN", bin() + "/hostbook"}}, 20s);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, k_not_found);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
    const std::optional<long> tool = wait_for_pid_file(run_file(bin(), "hostbook", 0, "pid"), 1s);
    const std::optional<long> child = wait_for_pid_file(run_file(bin(), "hostbook", 0, "sleep"), 1s);
    ASSERT_TRUE(tool && child);
    EXPECT_TRUE(gone_within(*tool, 1s));
    EXPECT_TRUE(gone_within(*child, 1s)) << "the tool's own child survived";
}

// The children read nothing from the program's standard input and never see the request's
// headers (a Proxy header would become curl's proxy), credentials or query; the hostbook tool's
// own removals stay.
TEST_F(NodeMetricsHardening, ChildrenSeeNoRequestSecretsAndReadNoInput) {
    put_recording_curl();
    test_support::write_fake_tool(bin(), "hostbook", k_record_stdin + "\nprintf '{\"ok\":true,\"url\":\"%s\"}' '" + server_.url() + "'");
    write_file(sandbox_ / "input", "INPUT-OF-THE-PROGRAM");
    const std::string wrapped = wrapper_script(sandbox_.path(), program(), sandbox_ / "input");
    const test_support::CgiResult result = test_support::run_cgi(
        wrapped,
        with_path(with({{"QUERY_STRING", "id=s1&node=n1&pwd=pw"}, {"REQUEST_URI", "/m?id=s1&node=n1&pwd=pw"},
                        {"REQUEST_METHOD", "GET"}, {"X_USER_ID", "u1"}, {"HOSTBOOK_BIN", bin() + "/hostbook"},
                        {"KX_SERVER_SETTING", "kept"}},
                       k_request_secrets)),
        sandbox_ / "cwd");
    EXPECT_EQ(result.out, k_relayed);
    ASSERT_EQ(test_support::fake_tool_runs(bin(), "hostbook"), 1);
    ASSERT_EQ(test_support::fake_tool_runs(bin(), "curl"), 1);
    EXPECT_EQ(test_support::read_file(run_file(bin(), "hostbook", 0, "stdin")), "/dev/null\n");
    for (const char* tool : {"hostbook", "curl"}) {
        expect_no_request_variables(test_support::fake_tool_env(bin(), tool, 0), tool, "KX_SERVER_SETTING");
    }
    EXPECT_EQ(test_support::fake_tool_env(bin(), "hostbook", 0).count("REQUEST_METHOD"), 0u);
}

// The hub's node list is a text and ends at its first zero byte; a hostbook answer is parsed
// with its length, so anything after its document, a zero byte included, makes it yield nothing.
TEST_F(NodeMetricsHardening, HubListEndsAtAZeroByteAndHostbookAnswersAreParsedWhole) {
    struct Case {
        const char* name;
        CgiEnv env;
        std::string hostbook_answer;
        std::string answer;
        std::string node_path;  // empty: the node is not called
    };
    server_.set_nodes_answer(200, "{\"nodes\":[{\"id\":\"n1\"}]}" + std::string(1, '\0') + "trailing");
    const std::string get_url = "{\"ok\":true,\"url\":\"" + server_.url() + "/from-hostbook\"}";
    const std::string list_url = "{\"servers\":[{\"url\":\"" + server_.url() + "/from-hostbook\"}]}";
    const std::string junk = std::string(1, '\0') + "junk";
    const CgiEnv get = {{"QUERY_STRING", "id=s1&node=n1"}, {"X_USER_ID", "u1"}, {"HOSTBOOK_BIN", bin() + "/hostbook"}};
    const CgiEnv list = {{"QUERY_STRING", "id=s1"}, {"X_USER_ID", "u1"}, {"HOSTBOOK_BIN", bin() + "/hostbook"}};
    const std::vector<Case> cases = {
        {"mesh hub node list", {{"QUERY_STRING", "id=s1&node=n1"}, {"BOT_MESH_HUB", server_.url()}}, "", k_relayed, "/node/n1/sglang_metrics"},
        {"hostbook get answer", get, get_url, k_relayed, "/from-hostbook/sglang_metrics"},
        {"hostbook get answer, a zero byte and junk", get, get_url + junk, k_not_found, ""},
        {"hostbook get answer and a zero byte", get, get_url + std::string(1, '\0'), k_not_found, ""},
        {"hostbook list answer, a zero byte and junk", list, list_url + junk, k_not_found, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(sandbox_ / "answer", c.hostbook_answer);
        test_support::write_fake_tool(bin(), "hostbook", "cat '" + (sandbox_ / "answer") + "'");
        const std::size_t before = server_.requests().size();
        EXPECT_EQ(run(c.env).out, c.answer);
        const std::vector<RecordedRequest> node = requests_since(before, "/sglang_metrics");
        ASSERT_EQ(node.size(), c.node_path.empty() ? 0u : 1u);
        if (!c.node_path.empty()) {
            EXPECT_EQ(node[0].path, c.node_path);
        }
    }
}

// --------------------------------------------------------------------------------------------
// session-slots

// A session root, fake kaelix-tmux and kaelix-config tools, an empty code-base folder and a
// working folder; requests are admitted by the web server.
class SessionSlotsHardening : public ::testing::Test {
public:
    SessionSlotsHardening() {
        test_support::write_fake_tool(tools(), "kaelix-tmux", "");
        test_support::write_fake_tool(tools(), "kaelix-config", "");
        make_dirs(root());
        make_dirs(sandbox_ / "codebases");
        make_dirs(sandbox_ / "cwd");
    }

    std::string root() const { return sandbox_ / "roots/sessions"; }
    std::string tools() const { return sandbox_ / "tools"; }
    std::string program() const { return test_support::program_path("session-slots"); }

    CgiEnv env_for(const std::string& id, const CgiEnv& extra = {}) const {
        return with({{"X_AUTHENTICATED", "1"},
                     {"X_USER_PERMISSIONS", "bot"},
                     {"QUERY_STRING", "id=" + id},
                     {"KAELIX_SESSIONS_DIR", root()},
                     {"KAELIX_CODEBASES_DIR", sandbox_ / "codebases"},
                     {"KAELIX_TMUX_BIN", tools() + "/kaelix-tmux"},
                     {"KAELIX_CONFIG_BIN", tools() + "/kaelix-config"},
                     {"HOME", sandbox_ / "home"}},
                    extra);
    }

    static void add_session(const std::string& sessions_dir, const std::string& id, const std::string& slots,
                            const std::string& meta = "{}") {
        write_file(sessions_dir + "/" + id + "/meta.json", meta);
        write_file(sessions_dir + "/" + id + "/slots.json", slots);
    }

    std::unique_ptr<CgiProcess> start(const CgiEnv& env, const std::string& program = {}) const {
        return std::make_unique<CgiProcess>(program.empty() ? this->program() : program, env, sandbox_ / "cwd");
    }

    // Data of slots event n (1-based, the first by default) within `timeout`; nothing when it
    // did not come whole.
    static std::optional<std::string> first_slots(CgiProcess& stream, std::chrono::milliseconds timeout,
                                                  std::size_t n = 1) {
        return test_support::event_data(stream, k_slots_head, n, timeout);
    }

    // Ends a stream with SIGTERM; it must go within a second, with status 0 and nothing on stderr.
    static void stop(CgiProcess& stream) {
        stream.send_signal(SIGTERM);
        EXPECT_EQ(stream.wait_exit(1s), 0);
        EXPECT_EQ(stream.error_output(), "");
    }

protected:
    ScopedTempDir sandbox_;
};

// A slots.json that is a link or no regular file is never streamed; links to folders along the
// path still work.
TEST_F(SessionSlotsHardening, SlotsFilesThatAreLinksOrSpecialFilesAreNotStreamed) {
    struct Case {
        const char* name;
        std::function<void(const std::string& session)> plant;
        std::optional<std::string> streamed;
        CgiEnv gate;
    };
    const std::string outside = sandbox_ / "outside";
    write_file(outside + "/secret.json", "OUTSIDE-SECRET");
    write_file(outside + "/real/slots.json", "through a folder link");
    write_file(outside + "/real/meta.json", "{}");
    const CgiEnv password_gate = {{"BOT_PASSWORD", "pw-in-environ"}, {"HTTP_X_BOT_PASSWORD", "pw-in-environ"},
                                  {"X_AUTHENTICATED", ""}, {"X_USER_PERMISSIONS", ""}};
    const std::vector<Case> cases = {
        {"link to a file outside the roots", [&](const std::string& s) { ::symlink((outside + "/secret.json").c_str(), (s + "/slots.json").c_str()); }, std::nullopt, {}},
        {"link to the program's own environment", [&](const std::string& s) { ::symlink("/proc/self/environ", (s + "/slots.json").c_str()); }, std::nullopt, password_gate},
        {"FIFO", [&](const std::string& s) { ::mkfifo((s + "/slots.json").c_str(), 0600); }, std::nullopt, {}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("s") += std::to_string(index++);
        write_file(root() + "/" + id + "/meta.json", "{}");
        c.plant(root() + "/" + id);
        std::unique_ptr<CgiProcess> stream = start(env_for(id, c.gate));
        EXPECT_EQ(first_slots(*stream, 1500ms), c.streamed);
        EXPECT_EQ(stream->output().find("OUTSIDE-SECRET"), std::string::npos);
        EXPECT_EQ(stream->output().find("pw-in-environ"), std::string::npos);
        stop(*stream);
    }
    // A session folder that is a link to a folder elsewhere is followed.
    ::symlink((outside + "/real").c_str(), (root() + "/linked").c_str());
    std::unique_ptr<CgiProcess> stream = start(env_for("linked"));
    EXPECT_EQ(first_slots(*stream, 3s), "through a folder link");
    stop(*stream);
}

// A slots.json over 16 MiB is not sent, and is sent once it is back under; a stream stays
// under 40 MiB of memory whatever the file's size, the largest file it sends included.
TEST_F(SessionSlotsHardening, OversizedSlotsFilesWaitUntilTheyShrinkWithinBoundedMemory) {
    struct Case {
        const char* name;
        std::int64_t size;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"exactly 16 MiB", k_slots_limit, true},
        {"16 MiB and one byte", k_slots_limit + 1, false},
        {"100 MiB", std::int64_t{100} << 20, false},
    };
    // An address-space limit keeps a reader without a size limit from taking the machine's memory.
    const std::string wrapped =
        wrapper_script(sandbox_.path(), program(), "/dev/null", built_with_sanitizer(program()) ? 0 : 512 * 1024);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "big" + std::to_string(index++);
        const std::string slots = root() + "/" + id + "/slots.json";
        add_session(root(), id, "");
        // Sparse: the file's zero bytes cost the test no disk.
        std::filesystem::resize_file(slots, static_cast<std::uintmax_t>(c.size));
        std::unique_ptr<CgiProcess> stream = start(env_for(id), wrapped);
        const std::optional<std::string> first = first_slots(*stream, c.sent ? 10s : 1500ms);
        EXPECT_EQ(first.has_value(), c.sent);
        if (first) {
            EXPECT_EQ(first->size(), static_cast<std::size_t>(c.size));
            EXPECT_EQ(first->find_first_not_of('\0'), std::string::npos);
        }
        write_file(slots, "small again");
        EXPECT_EQ(printable(first_slots(*stream, 3s, first ? 2 : 1).value_or("(none)")), "small again");
        const long peak = peak_memory_kib(stream->pid());
        EXPECT_GT(peak, 0);
        if (!built_with_sanitizer(program())) {
            EXPECT_LT(peak, k_stream_memory_limit_kib) << "KiB";
        }
        stop(*stream);
    }
}

// When the memory for an event cannot be had, that look is skipped: the program neither aborts
// nor sends part of the file, and sends the next content that fits.
TEST_F(SessionSlotsHardening, EventMemoryThatCannotBeHadSkipsTheLook) {
    SKIP_UNLESS_CGI_FRONT("the allocator is preloaded through the environment a CGI process starts with");
    if (built_with_sanitizer(program())) {
        GTEST_SKIP() << "a sanitizer runtime must come first; no allocator can be preloaded";
    }
    constexpr std::size_t k_file_size = 1u << 20;
    add_session(root(), "s1", std::string(k_file_size, 'x'));
    // Room for the file's bytes, but not for the event around them.
    std::unique_ptr<CgiProcess> stream = start(
        env_for("s1", {{"LD_PRELOAD", KX_FAILING_ALLOC}, {"KX_FAIL_ALLOC_FROM", std::to_string(k_file_size + 2)}}));
    EXPECT_EQ(first_slots(*stream, 1500ms), std::nullopt);
    write_file(root() + "/s1/slots.json", "fits");
    EXPECT_EQ(first_slots(*stream, 3s), "fits");
    stop(*stream);
}

// meta.json is read only when it is a regular file of at most 256 KiB, a link followed; a FIFO
// never blocks the stream and a device never grows it. Its text ends at its first zero byte.
TEST_F(SessionSlotsHardening, MetaFilesAreReadOnlyWhenRegularAndSmall) {
    struct Case {
        const char* name;
        std::function<void(const std::string& meta)> plant;
        std::string streamed;
    };
    const std::string other = sandbox_ / "other";
    const std::string cwd_field = "{\"cwd\":\"" + other + "\"}";
    auto padded = [&](std::size_t size) { return cwd_field + std::string(size - cwd_field.size(), ' '); };
    const std::vector<Case> cases = {
        {"FIFO", [](const std::string& m) { ::mkfifo(m.c_str(), 0600); }, "from the root"},
        {"link to /dev/zero", [](const std::string& m) { ::symlink("/dev/zero", m.c_str()); }, "from the root"},
        {"link to a meta.json naming the other cwd", [&](const std::string& m) {
             write_file(sandbox_ / "outside/meta.json", cwd_field);
             ::symlink((sandbox_ / "outside/meta.json").c_str(), m.c_str());
         }, "from the other cwd"},
        {"256 KiB and one byte naming the other cwd", [&](const std::string& m) { write_file(m, padded(k_meta_limit + 1)); }, "from the root"},
        {"exactly 256 KiB naming the other cwd", [&](const std::string& m) { write_file(m, padded(k_meta_limit)); }, "from the other cwd"},
        {"a zero byte before the cwd field", [&](const std::string& m) { write_file(m, std::string("{\"x\":1}\0", 8) + cwd_field); }, "from the root"},
        {"a cwd that ends at a zero byte", [&](const std::string& m) { write_file(m, "{\"cwd\":\"" + other + std::string("\0junk\"}", 7)); }, "from the other cwd"},
    };
    // An address-space limit keeps a reader that never stops from taking the machine's memory.
    const bool limited = !built_with_sanitizer(program());
    const std::string wrapped = wrapper_script(sandbox_.path(), program(), "/dev/null", limited ? 512 * 1024 : 0);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("m") += std::to_string(index++);
        write_file(root() + "/" + id + "/slots.json", "from the root");
        c.plant(root() + "/" + id + "/meta.json");
        add_session(other + "/.kaelix/sessions", id, "from the other cwd");
        std::unique_ptr<CgiProcess> stream = start(env_for(id), wrapped);
        EXPECT_EQ(first_slots(*stream, 3s), c.streamed);
        const long peak = peak_memory_kib(stream->pid());
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, 64 * 1024) << "KiB";
        stop(*stream);
    }
}

// Where a session's meta.json cannot be read (too large, a FIFO, a folder), nothing tells whether
// it belongs to another tmux session or checkout: the picker, the cwd redirect and the cwd scan
// pass it over. A meta.json that is a link to a regular file is read and used.
TEST_F(SessionSlotsHardening, MetaFilesThatCannotBeReadAreNeverChosen) {
    enum class Stage { picker, redirect, scan };
    struct Case {
        const char* name;
        Stage stage;
        // Plants the meta.json of the probed session; `cwd` is one that the scan would match.
        std::function<void(const std::string& meta, const std::string& cwd)> plant;
        std::string streamed;
    };
    const auto oversized = [](const std::string& m, const std::string& cwd) {
        const std::string text = "{\"cwd\":\"" + cwd + "\"}";
        write_file(m, text + std::string(k_meta_limit + 1 - text.size(), ' '));
    };
    const auto fifo = [](const std::string& m, const std::string&) { ::mkfifo(m.c_str(), 0600); };
    const auto folder = [](const std::string& m, const std::string&) { make_dirs(m); };
    int links = 0;
    const auto link_to = [&](const std::string& m, const std::string& text) {
        const std::string target = sandbox_ / ("outside/meta" + std::to_string(links++) + ".json");
        write_file(target, text);
        ::symlink(target.c_str(), m.c_str());
    };
    const std::vector<Case> cases = {
        {"picker: over 256 KiB", Stage::picker, oversized, "plain"},
        {"picker: FIFO", Stage::picker, fifo, "plain"},
        {"picker: folder", Stage::picker, folder, "plain"},
        {"picker: link to a meta.json naming another tmux session", Stage::picker,
         [&](const std::string& m, const std::string&) { link_to(m, R"({"tmux_session":"other"})"); }, "plain"},
        {"redirect: over 256 KiB", Stage::redirect, oversized, "from the root"},
        {"redirect: FIFO", Stage::redirect, fifo, "from the root"},
        {"redirect: folder", Stage::redirect, folder, "from the root"},
        {"redirect: link to a meta.json", Stage::redirect,
         [&](const std::string& m, const std::string&) { link_to(m, "{}"); }, "probe"},
        {"scan: over 256 KiB", Stage::scan, oversized, "plain"},
        {"scan: FIFO", Stage::scan, fifo, "plain"},
        {"scan: folder", Stage::scan, folder, "plain"},
        {"scan: link to a meta.json recording the cwd", Stage::scan,
         [&](const std::string& m, const std::string& cwd) { link_to(m, "{\"cwd\":\"" + cwd + "\"}"); }, "probe"},
    };
    constexpr std::int64_t k_older = 1'700'000'000;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "probe" + std::to_string(index);
        const std::string place = sandbox_ / ("case" + std::to_string(index++));
        const std::string matching_cwd = "/elsewhere/" + id;
        // Two sessions where the stage looks: the probed one, freshest, and a plain older one.
        std::string sessions = place + "/wt/.kaelix/sessions";
        std::string probe = "probe";
        CgiEnv extra;
        if (c.stage == Stage::picker) {
            write_file(place + "/pointers/.sessions/" + id, "h\n" + place + "/wt\n");
            extra = {{"TMUX_WORKTREE_BASE", place + "/pointers"}};
        } else if (c.stage == Stage::scan) {
            extra = {{"KAELIX_SESSIONS_DIRS", sessions}};
        } else {
            // The session is found directly in the root; its meta.json sends it to the probed one.
            add_session(root(), id, "from the root", "{\"cwd\":\"" + place + "/wt\"}");
            probe = id;
        }
        if (c.stage != Stage::redirect) {
            add_session(sessions, "plain", "plain", "{\"cwd\":\"" + matching_cwd + "\"}");
            test_support::set_mtime(sessions + "/plain/meta.json", k_older);
        }
        make_dirs(sessions + "/" + probe);
        write_file(sessions + "/" + probe + "/slots.json", "probe");
        c.plant(sessions + "/" + probe + "/meta.json", matching_cwd);
        std::unique_ptr<CgiProcess> stream = start(env_for(id, extra));
        EXPECT_EQ(first_slots(*stream, 3s), c.streamed);
        stop(*stream);
    }
}

// SIGTERM during a search that reads many large meta.json files ends the program within a
// second: the stop is looked at between entries, and one search reads at most 64 MiB of them.
TEST_F(SessionSlotsHardening, StopSignalDuringASearchOverLargeMetaFilesEndsWithinASecond) {
    struct Case {
        const char* name;
        std::uintmax_t meta_size;
    };
    const std::vector<Case> cases = {
        {"300 meta.json files of 4 MiB", 4u << 20},
        {"300 meta.json files of 256 KiB", k_meta_limit},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sessions = sandbox_ / ("large" + std::to_string(index++));
        for (int i = 0; i < 300; ++i) {
            // Sparse: the text ends at its first zero byte, so only reading them costs.
            const std::string meta = sessions + "/s" + std::to_string(i) + "/meta.json";
            write_file(meta, R"({"cwd":"/elsewhere/x"})");
            std::filesystem::resize_file(meta, c.meta_size);
        }
        for (std::chrono::milliseconds delay : {300ms, 700ms, 1100ms}) {
            SCOPED_TRACE(delay.count());
            // An unknown id is looked for on every poll at first, each time over every session.
            std::unique_ptr<CgiProcess> stream = start(env_for("unknown", {{"KAELIX_SESSIONS_DIRS", sessions}}));
            std::this_thread::sleep_for(delay);
            stream->send_signal(SIGTERM);
            EXPECT_EQ(stream->wait_exit(1s), 0);
            EXPECT_EQ(stream->error_output(), "");
        }
    }
}

// The bot cache folder is trusted only when, by its own status, it is a directory of this user
// that no one else may write; cache files are never read through a link. A cache file's
// worktree ends at its first zero byte.
TEST_F(SessionSlotsHardening, OnlyAPrivateBotCacheFolderIsTrusted) {
    struct Case {
        const char* name;
        std::function<void(const std::string& folder, const std::string& file, const std::string& worktree)> plant;
        std::string streamed;
        bool needs_root;
    };
    const std::string planted = sandbox_ / "planted";
    add_session(planted + "/.kaelix/sessions", "s1", "from the cached worktree");
    add_session(root(), "s1", "from the root");
    auto own = [](const std::string& folder) { make_dirs(folder); ::chmod(folder.c_str(), 0700); };
    const std::vector<Case> cases = {
        {"own private folder", [&](const std::string& d, const std::string& f, const std::string& w) { own(d); write_file(f, w); }, "from the cached worktree", false},
        {"own private folder, worktree ending at a zero byte", [&](const std::string& d, const std::string& f, const std::string& w) { own(d); write_file(f, w + std::string("\0junk", 5)); }, "from the cached worktree", false},
        {"folder of another user", [&](const std::string& d, const std::string& f, const std::string& w) {
             own(d);
             write_file(f, w);
             static_cast<void>(::chown(f.c_str(), 65534, 65534));
             static_cast<void>(::chown(d.c_str(), 65534, 65534));
         }, "from the root", true},
        {"folder others may write", [&](const std::string& d, const std::string& f, const std::string& w) { own(d); write_file(f, w); ::chmod(d.c_str(), 0777); }, "from the root", false},
        {"folder the group may write", [&](const std::string& d, const std::string& f, const std::string& w) { own(d); write_file(f, w); ::chmod(d.c_str(), 0770); }, "from the root", false},
        {"folder that is a link to a private folder", [&](const std::string& d, const std::string&, const std::string& w) {
             own(d + "-target");
             write_file(d + "-target/s1.dir", w);
             ::symlink((d + "-target").c_str(), d.c_str());
         }, "from the root", false},
        {"cache file that is a link", [&](const std::string& d, const std::string& f, const std::string& w) {
             own(d);
             write_file(sandbox_ / "outside/pointer", w);
             ::symlink((sandbox_ / "outside/pointer").c_str(), f.c_str());
         }, "from the root", false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) {
            continue;
        }
        const std::string folder = sandbox_ / ("cache" + std::to_string(index++));
        c.plant(folder, folder + "/s1.dir", planted);
        std::unique_ptr<CgiProcess> stream = start(env_for("s1", {{"KX_BOT_CACHE_DIR", folder}}));
        EXPECT_EQ(first_slots(*stream, 3s), c.streamed);
        stop(*stream);
    }
}

// A registry hit is remembered only in a private cache folder.
TEST_F(SessionSlotsHardening, RegistryHitsAreWrittenOnlyToAPrivateCacheFolder) {
    const std::string worktree = sandbox_ / "registry-worktree";
    add_session(worktree + "/.kaelix/sessions", "w1", "found through the registry");
    test_support::write_fake_tool(tools(), "kaelix-tmux",
                                  "printf '{\"sessions\":[{\"name\":\"tm1\",\"worktree\":\"%s\"}]}' '" + worktree + "'");
    for (unsigned mode : {0700u, 0777u}) {
        SCOPED_TRACE(mode);
        const std::string folder = sandbox_ / ("cache-" + std::to_string(mode));
        make_dirs(folder);
        ::chmod(folder.c_str(), mode);
        std::unique_ptr<CgiProcess> stream = start(env_for("tm1", {{"KX_BOT_CACHE_DIR", folder}}));
        EXPECT_EQ(first_slots(*stream, 3s), "found through the registry");
        stop(*stream);
        EXPECT_EQ(test_support::file_exists(folder + "/tm1.dir"), mode == 0700u);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()),
                  mode == 0700u ? 1 : 0);
    }
}

// Another account that owns the folder above the cache folder swaps a folder of its own in and
// out while streams start: the folder that passed the check is the only one ever read.
TEST_F(SessionSlotsHardening, ACacheFolderSwappedAfterItsCheckIsNeverUsed) {
    const std::string shared = sandbox_ / "shared";
    const std::string cache = shared + "/bot-cache";
    const std::string planted = shared + "/planted";
    add_session(sandbox_ / "mine/.kaelix/sessions", "s1", "from the cached worktree");
    add_session(sandbox_ / "theirs/.kaelix/sessions", "s1", "from the planted worktree");
    add_session(root(), "s1", "from the root");
    write_file(cache + "/s1.dir", sandbox_ / "mine");
    write_file(planted + "/s1.dir", sandbox_ / "theirs");
    ::chmod(cache.c_str(), 0700);
    ::chmod(planted.c_str(), 0777);
    // Kept fresh through descriptors, whichever name each folder has at the time.
    const test_support::UniqueFd own_file(::open((cache + "/s1.dir").c_str(), O_RDONLY | O_CLOEXEC));
    const test_support::UniqueFd planted_file(::open((planted + "/s1.dir").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(own_file);
    ASSERT_TRUE(planted_file);

    std::atomic<bool> swapping = true;
    std::thread swapper([&] {
        while (swapping) {
            ::renameat2(AT_FDCWD, cache.c_str(), AT_FDCWD, planted.c_str(), RENAME_EXCHANGE);
        }
    });
    std::map<std::string, int> streamed;
    for (int run = 0; run < 100; ++run) {
        ::futimens(own_file.get(), nullptr);
        ::futimens(planted_file.get(), nullptr);
        std::unique_ptr<CgiProcess> stream = start(env_for("s1", {{"KX_BOT_CACHE_DIR", cache}}));
        ++streamed[first_slots(*stream, 3s).value_or("nothing")];
        stop(*stream);
    }
    swapping = false;
    swapper.join();
    EXPECT_EQ(streamed.count("from the planted worktree"), 0u) << streamed["from the planted worktree"] << " of 100";
    EXPECT_EQ(streamed.count("nothing"), 0u);
    // Both folders were met: the swap did happen between the streams' checks.
    EXPECT_GT(streamed["from the cached worktree"], 0);
    EXPECT_GT(streamed["from the root"], 0);
}

// The registry's answer is read up to 4 MiB, its terminator included: a longer one, even a valid
// document followed by blanks, yields nothing and costs no more memory than a full one.
TEST_F(SessionSlotsHardening, RegistryAnswersOver4MiBYieldNothing) {
    constexpr std::size_t k_registry_limit = 4194304;
    struct Case {
        const char* name;
        std::size_t answer_size;
        std::optional<std::string> streamed;
    };
    const std::vector<Case> cases = {
        {"one byte under 4 MiB", k_registry_limit - 1, "found through the registry"},
        {"exactly 4 MiB", k_registry_limit, std::nullopt},
        {"64 MiB", 64 * k_registry_limit / 4, std::nullopt},
    };
    const std::string worktree = sandbox_ / "registry-worktree";
    add_session(worktree + "/.kaelix/sessions", "w1", "found through the registry");
    const std::string document = "{\"sessions\":[{\"name\":\"tm1\",\"worktree\":\"" + worktree + "\"}]}";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::write_fake_tool(tools(), "kaelix-tmux",
                                      "printf '%s' '" + document + "'; head -c " +
                                          std::to_string(c.answer_size - document.size()) + " /dev/zero | tr '\\0' ' '");
        std::unique_ptr<CgiProcess> stream = start(env_for("tm1"));
        EXPECT_TRUE(stream->wait_for_output("event: init", 5s));
        EXPECT_EQ(first_slots(*stream, 1500ms), c.streamed);
        const long peak = peak_memory_kib(stream->pid());
        EXPECT_GT(peak, 0);
        // A sanitizer runtime's shadow memory and quarantine alone take more than the bound.
        if (!built_with_sanitizer(program())) {
            EXPECT_LT(peak, 24 * 1024) << "KiB";
        }
        stop(*stream);
    }
}

// Runs `check` on a stream whose kaelix-tmux, then whose kaelix-config, never ends; the tool is
// made harmless again after each.
void for_each_hung_tool(SessionSlotsHardening& fixture,
                        const std::function<void(CgiProcess& stream, const char* tool)>& check) {
    struct Case {
        const char* tool;
        std::string body;
        CgiEnv extra;
    };
    const std::vector<Case> cases = {
        {"kaelix-tmux", k_hang_body, {}},
        {"kaelix-config",
         "[ \"$2\" = KAELIX_CODEBASES_DIR ] && { " + k_hang_body + "; }",
         {{"KAELIX_CODEBASES_DIR", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        test_support::write_fake_tool(fixture.tools(), c.tool, c.body);
        std::unique_ptr<CgiProcess> stream = fixture.start(fixture.env_for("unknown", c.extra));
        check(*stream, c.tool);
        test_support::write_fake_tool(fixture.tools(), c.tool, "");
        std::filesystem::remove_all(fixture.tools() + "/" + c.tool + ".runs");
    }
}

// A kaelix-tmux or kaelix-config that never ends is killed with its whole group after 10 s and
// its step yields nothing, so the stream starts.
TEST_F(SessionSlotsHardening, HungToolsAreKilledWithTheirGroupAfterTenSeconds) {
    for_each_hung_tool(*this, [&](CgiProcess& stream, const char* tool) {
        EXPECT_TRUE(stream.wait_for_output("event: init", 14s));
        const std::optional<long> pid = wait_for_pid_file(run_file(tools(), tool, 0, "pid"), 1s);
        const std::optional<long> child = wait_for_pid_file(run_file(tools(), tool, 0, "sleep"), 1s);
        ASSERT_TRUE(pid && child);
        EXPECT_TRUE(gone_within(*pid, 1s));
        EXPECT_TRUE(gone_within(*child, 1s)) << "the tool's own child survived";
        stop(stream);
    });
}

// A kaelix-tmux or kaelix-config that hangs ends with session-slots, also when SIGKILL ends the
// program: the shell of the tool's command text hands its process to the tool.
TEST_F(SessionSlotsHardening, HungToolsEndWithAKilledProgram) {
    SKIP_UNLESS_CGI_FRONT("SIGKILL of the CGI process; a resident server's tools end with their request");
    for_each_hung_tool(*this, [&](CgiProcess& stream, const char* tool) {
        expect_hung_tool_ends_with_killed_program(stream, tools(), tool);
    });
}

// SIGTERM or SIGINT while a tool runs ends session-slots within a second, the tool's group with it.
TEST_F(SessionSlotsHardening, StopSignalWhileAToolRunsEndsBoth) {
    test_support::write_fake_tool(tools(), "kaelix-tmux", k_hang_body);
    int run = 0;
    for (int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
        std::unique_ptr<CgiProcess> stream = start(env_for("unknown"));
        const std::optional<long> tool = wait_for_pid_file(run_file(tools(), "kaelix-tmux", run, "pid"), 5s);
        const std::optional<long> child = wait_for_pid_file(run_file(tools(), "kaelix-tmux", run, "sleep"), 1s);
        ++run;
        ASSERT_TRUE(tool && child);
        stream->send_signal(signal_number);
        EXPECT_EQ(stream->wait_exit(1s), 0);
        EXPECT_TRUE(gone_within(*tool, 500ms));
        EXPECT_TRUE(gone_within(*child, 500ms));
    }
}

// SIGTERM or SIGHUP ends session-slots within a second, whatever it is doing: while a tool runs
// (the tool's group goes too), and while an event waits for a reader that never reads.
TEST_F(SessionSlotsHardening, StopSignalsEndItWithinASecond) {
    struct Case {
        const char* name;
        int signal_number;
        std::string id;
        std::chrono::milliseconds settle;  // from the start (or the tool's start) to the signal
        int status = 0;
    };
    test_support::write_fake_tool(tools(), "kaelix-tmux", k_hang_body);
    // Far more than a pipe holds, so the event's write waits for the reader.
    add_session(root(), "big", "[" + std::string(4u << 20, ' ') + "]");
    const std::vector<Case> cases = {
        {"SIGTERM while a tool runs", SIGTERM, "unknown", 0ms},
        {"SIGHUP while a tool runs", SIGHUP, "unknown", 0ms},
        {"SIGTERM while an event waits for its reader", SIGTERM, "big", 150ms, status_with_output_unread()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!stops_this_front(c.signal_number)) {
            continue;
        }
        for (int round = 0; round < k_stop_rounds; ++round) {
            const int run_index = test_support::fake_tool_runs(tools(), "kaelix-tmux");
            std::unique_ptr<CgiProcess> stream = start(env_for(c.id));
            std::optional<long> tool;
            if (c.id == "unknown") {
                tool = wait_for_pid_file(run_file(tools(), "kaelix-tmux", run_index, "pid"), 5s);
                ASSERT_TRUE(tool);
            }
            std::this_thread::sleep_for(c.settle);
            if (!stops_at_once(*stream, c.signal_number, tool, c.status)) {
                ADD_FAILURE() << "in round " << round;
                break;
            }
        }
    }
}

// A tool that ends while something it started still holds its output open is not waited for
// past its end: its answer is used at once and what it started is ended with its group.
TEST_F(SessionSlotsHardening, ToolsAreNotWaitedForPastTheirEnd) {
    struct Case {
        const char* tool;
        std::string answer;
        CgiEnv extra;
    };
    const std::string worktree = sandbox_ / "elsewhere";
    add_session(worktree + "/.kaelix/sessions", "tm1", "found through the tool");
    add_session(worktree + "/proj/.kaelix/sessions", "cb1", "found through the tool");
    const std::vector<Case> cases = {
        {"kaelix-tmux", "printf '{\"sessions\":[{\"name\":\"tm1\",\"worktree\":\"%s\"}]}' '" + worktree + "'",
         {{"QUERY_STRING", "id=tm1"}}},
        {"kaelix-config", "[ \"$2\" = KAELIX_CODEBASES_DIR ] && echo '" + worktree + "'",
         {{"QUERY_STRING", "id=cb1"}, {"KAELIX_CODEBASES_DIR", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        test_support::write_fake_tool(tools(), c.tool,
                                      c.answer + "\nsleep 1000 & echo $! > \"$runs/$n.left\"");
        std::unique_ptr<CgiProcess> stream = start(env_for("", c.extra));
        // Far below the 10 s limit of a tool.
        EXPECT_EQ(first_slots(*stream, 3s), "found through the tool");
        const std::optional<long> left = wait_for_pid_file(run_file(tools(), c.tool, 0, "left"), 1s);
        ASSERT_TRUE(left);
        EXPECT_TRUE(gone_within(*left, 1s)) << "what the tool started survived";
        stop(*stream);
        test_support::write_fake_tool(tools(), c.tool, "");
        std::filesystem::remove_all(tools() + "/" + c.tool + ".runs");
    }
}

// Tool paths reach the shell as single-quoted words: nothing in them is expanded or run, a path
// with spaces and quotes still names its tool, and the shell's own complaints go nowhere.
TEST_F(SessionSlotsHardening, ToolPathsAreNeverExpandedByTheShell) {
    struct Case {
        const char* name;
        CgiEnv paths;
    };
    // Tools in a folder whose name holds spaces and both quotes hand over to recording tools.
    const std::string odd = sandbox_ / "it's \"odd\" tools";
    const std::string t = tools();
    for (const char* tool : {"kaelix-tmux", "kaelix-config"}) {
        test_support::write_fake_tool(t, std::string("odd-") + tool, "");
        write_file(odd + "/" + tool, "#!/bin/sh\nexec '" + t + "/odd-" + tool + "' \"$@\"\n");
        make_executable(odd + "/" + tool);
    }
    const std::string mark = sandbox_ / "pwned";
    const std::vector<Case> cases = {
        {"$(command) in the tmux path", {{"KAELIX_TMUX_BIN", t + "/kaelix-tmux $(touch " + mark + "-1)"}}},
        {"backquotes in the config path", {{"KAELIX_CONFIG_BIN", t + "/kaelix-config `touch " + mark + "-2`"}}},
        {"a double quote that ends the word", {{"KAELIX_TMUX_BIN", t + "/x\"; touch " + mark + "-3; \"y"}}},
        {"a single quote that ends the word", {{"KAELIX_CONFIG_BIN", t + "/x'; touch " + mark + "-4; 'y"}}},
        {"an unbalanced quote", {{"KAELIX_TMUX_BIN", t + "/x\"y"}, {"KAELIX_CONFIG_BIN", t + "/x'y"}}},
        {"spaces and quotes in a real path", {{"KAELIX_TMUX_BIN", odd + "/kaelix-tmux"}, {"KAELIX_CONFIG_BIN", odd + "/kaelix-config"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CgiEnv extra = c.paths;
        extra.emplace_back("KAELIX_CODEBASES_DIR", "");
        std::unique_ptr<CgiProcess> stream = start(env_for("unknown", extra));
        EXPECT_TRUE(stream->wait_for_output("event: init", 3s));
        std::this_thread::sleep_for(700ms);
        stop(*stream);
    }
    for (int i = 1; i <= 4; ++i) {
        EXPECT_FALSE(test_support::file_exists(mark + "-" + std::to_string(i))) << "a payload ran: " << i;
    }
    EXPECT_GT(test_support::fake_tool_runs(t, "odd-kaelix-tmux"), 0);
    EXPECT_GT(test_support::fake_tool_runs(t, "odd-kaelix-config"), 0);
}

// After 10 polls without a hit, an unknown id is looked for only on every fifth poll; a session
// that appears later is still found within 2 s.
TEST_F(SessionSlotsHardening, UnknownIdsAreLookedForLessOften) {
    std::unique_ptr<CgiProcess> stream = start(env_for("late"));
    ASSERT_TRUE(stream->wait_for_output("event: init", 3s));
    std::this_thread::sleep_for(4500ms);
    const int runs_before = test_support::fake_tool_runs(tools(), "kaelix-tmux");
    std::this_thread::sleep_for(3000ms);
    const int runs = test_support::fake_tool_runs(tools(), "kaelix-tmux") - runs_before;
    // Ten polls of 300 ms: two locator runs, three with a poll of slack.
    EXPECT_LE(runs, 3);
    EXPECT_GE(runs, 1);
    add_session(root(), "late", "appeared");
    EXPECT_EQ(first_slots(*stream, 2s), "appeared");
    stop(*stream);
}

// The children read nothing from the program's standard input and never see the request's
// headers, credentials or query.
TEST_F(SessionSlotsHardening, ChildrenSeeNoRequestSecretsAndReadNoInput) {
    test_support::write_fake_tool(tools(), "kaelix-tmux", k_record_stdin);
    test_support::write_fake_tool(tools(), "kaelix-config", k_record_stdin);
    write_file(sandbox_ / "input", "INPUT-OF-THE-PROGRAM");
    const std::string wrapped = wrapper_script(sandbox_.path(), program(), sandbox_ / "input");
    std::unique_ptr<CgiProcess> stream =
        start(with(env_for("unknown", {{"QUERY_STRING", "id=unknown&pwd=pw"}, {"REQUEST_URI", "/s?id=unknown&pwd=pw"},
                                       {"KAELIX_CODEBASES_DIR", ""}, {"KX_SERVER_SETTING", "kept"}}),
                   k_request_secrets),
              wrapped);
    ASSERT_TRUE(stream->wait_for_output("event: init", 3s));
    std::this_thread::sleep_for(500ms);
    stop(*stream);
    for (const char* tool : {"kaelix-tmux", "kaelix-config"}) {
        const int runs = test_support::fake_tool_runs(tools(), tool);
        int recorded = 0;
        for (int run = 0; run < runs; ++run) {
            // A run that the stop cut short may have left its record unwritten.
            const std::string input = test_support::read_file(run_file(tools(), tool, run, "stdin"));
            if (input.empty()) {
                continue;
            }
            ++recorded;
            EXPECT_EQ(input, "/dev/null\n") << tool;
            expect_no_request_variables(test_support::fake_tool_env(tools(), tool, run), tool, "KX_SERVER_SETTING");
        }
        EXPECT_GT(recorded, 0) << tool;
    }
}

// The configuration tool's answer line ends at its first zero byte.
TEST_F(SessionSlotsHardening, ConfigAnswerEndsAtItsFirstZeroByte) {
    const std::string codebases = sandbox_ / "configured";
    add_session(codebases + "/proj/.kaelix/sessions", "c1", "configured");
    test_support::write_fake_tool(tools(), "kaelix-config",
                                  "[ \"$2\" = KAELIX_CODEBASES_DIR ] && printf '%s\\000junk\\n' '" + codebases + "'");
    std::unique_ptr<CgiProcess> stream = start(env_for("c1", {{"KAELIX_CODEBASES_DIR", ""}}));
    EXPECT_EQ(first_slots(*stream, 3s), "configured");
    stop(*stream);
}

// Every table build chooses the code-base list, and so asks kaelix-config, even when an
// earlier root already holds the session.
TEST_F(SessionSlotsHardening, CodeBaseListIsAskedForBeforeAnEarlyHit) {
    add_session(root(), "s1", "from the setting");
    std::unique_ptr<CgiProcess> stream = start(env_for("s1", {{"KAELIX_CODEBASES_DIR", ""}}));
    EXPECT_EQ(first_slots(*stream, 3s), "from the setting");
    stop(*stream);
    ASSERT_EQ(test_support::fake_tool_runs(tools(), "kaelix-config"), 2);
    EXPECT_EQ(test_support::fake_tool_argv(tools(), "kaelix-config", 0), (Values{"--get", "KAELIX_CODEBASES_DIR"}));
    EXPECT_EQ(test_support::fake_tool_argv(tools(), "kaelix-config", 1), (Values{"--get", "TMUX_REMOTE_BASE"}));
}

}  // namespace
