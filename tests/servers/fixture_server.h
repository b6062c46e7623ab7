// A loopback HTTP server for the node-metrics tests (fixture_server.py): a compute node that
// answers /sglang_metrics and a mesh hub that answers /mesh/nodes, both from files that the
// test writes, recording every request it receives.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support.h"

namespace test_servers {

// One request as the server received it.
struct RecordedRequest {
    std::string path;   // raw, without the query
    std::string query;  // raw, as sent
    std::vector<std::pair<std::string, std::string>> headers;

    // Every value of header `name` (any letter case), in the order received.
    std::vector<std::string> header_values(std::string_view name) const;
};

class FixtureServer {
public:
    // Starts the server on an ephemeral port of 127.0.0.1; throws when it does not come up.
    FixtureServer();
    FixtureServer(const FixtureServer&) = delete;
    FixtureServer& operator=(const FixtureServer&) = delete;

    // "http://127.0.0.1:<port>"
    const std::string& url() const { return url_; }
    // The status and body of every path that ends in /sglang_metrics.
    void set_metrics_answer(int status, std::string_view body);
    // The status of every path that ends in /sglang_metrics, with a body of `size` bytes "m"
    // that the server makes while it sends it.
    void set_metrics_size(int status, std::size_t size);
    // The status and body of every path that ends in /mesh/nodes.
    void set_nodes_answer(int status, std::string_view body);
    // All requests received so far, oldest first.
    std::vector<RecordedRequest> requests() const;

private:
    test_support::ScopedTempDir dir_;
    std::unique_ptr<test_support::CgiProcess> process_;
    std::string url_;
};

}  // namespace test_servers
