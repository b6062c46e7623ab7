/*
 * Runs a Python HTTP server as a child process and talks to it only through files in one temporary
 * folder. The constructor starts the child and waits for its port file, from which it builds the
 * base URL. The setters write status, body and size files, and the request log is parsed back into
 * records, one JSON object per line. Set an answer before sending the request that should get it.
 */
#include "fixture_server.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <yyjson.h>

namespace test_servers {
namespace {

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
std::string lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

std::string json_text(yyjson_val* value) {
    // A missing key or a non-string value becomes an empty string; the explicit length keeps
    // embedded zero bytes.
    return yyjson_is_str(value) ? std::string(yyjson_get_str(value), yyjson_get_len(value)) : std::string();
}

RecordedRequest parse_request_line(const std::string& line) {
    RecordedRequest request;
    const std::unique_ptr<yyjson_doc, decltype(&yyjson_doc_free)> doc(yyjson_read(line.data(), line.size(), 0),
                                                                       &yyjson_doc_free);
    if (!doc) {
        throw std::runtime_error("unreadable request record: " + line);
    }
    yyjson_val* root = yyjson_doc_get_root(doc.get());
    request.path = json_text(yyjson_obj_get(root, "path"));
    request.query = json_text(yyjson_obj_get(root, "query"));
    std::size_t index = 0;
    std::size_t count = 0;
    yyjson_val* pair = nullptr;
    // Headers are an array of [name, value] pairs, so repeated names and their order survive.
    yyjson_arr_foreach(yyjson_obj_get(root, "headers"), index, count, pair) {
        request.headers.emplace_back(json_text(yyjson_arr_get(pair, 0)), json_text(yyjson_arr_get(pair, 1)));
    }
    return request;
}

}  // namespace

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [header, value] : headers) {
        if (lower(header) == lower(name)) {
            values.push_back(value);
        }
    }
    return values;
}

// The folder is declared before the process, so on destruction the process object goes first and
// its folder after it.
FixtureServer::FixtureServer() {
    // A plain system PATH, so the interpreter is the system's python3 whatever the caller's PATH
    // holds. A process on every front: it is no CGI program.
    process_ = std::make_unique<test_support::CgiProcess>(
        std::string(KX_TEST_SERVERS_DIR) + "/fixture_server.py",
        test_support::CgiEnv{{"FIXTURE_DIR", dir_.path()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}}, std::string(),
        std::vector<std::string>(), test_support::Front::cgi);
    // The port is read from its file: a server started by a test under Wine has no pipe to us.
    const std::string port_file = dir_ / "server.port";
    // 1000 looks 10 ms apart give the server about 10 seconds to start.
    for (int i = 0; i < 1000 && !test_support::file_exists(port_file); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string port = test_support::read_file(port_file);
    if (port.empty()) {
        throw std::runtime_error("the fixture server did not start");
    }
    // Keeps the first line only: "40123\n" and "40123" both give port 40123.
    url_ = "http://127.0.0.1:" + port.substr(0, port.find('\n'));
}

void FixtureServer::set_metrics_answer(int status, std::string_view body) {
    test_support::write_file(dir_ / "metrics.status", std::to_string(status));
    test_support::write_file(dir_ / "metrics.body", body);
    // Withdraws the size left by an earlier set_metrics_size; the result is ignored because there
    // may be none.
    std::remove((dir_ / "metrics.size").c_str());
}

void FixtureServer::set_metrics_size(int status, std::size_t size) {
    test_support::write_file(dir_ / "metrics.status", std::to_string(status));
    test_support::write_file(dir_ / "metrics.size", std::to_string(size));
}

void FixtureServer::set_nodes_answer(int status, std::string_view body) {
    test_support::write_file(dir_ / "nodes.status", std::to_string(status));
    test_support::write_file(dir_ / "nodes.body", body);
}

// Reads the whole log anew on each call, so earlier requests are returned again; one unreadable
// line makes the call throw.
std::vector<RecordedRequest> FixtureServer::requests() const {
    std::vector<RecordedRequest> requests;
    std::istringstream lines(test_support::read_file(dir_ / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        requests.push_back(parse_request_line(line));
    }
    return requests;
}

}  // namespace test_servers
