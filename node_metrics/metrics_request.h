// The values of one metrics request, as its parameters give them.
#pragma once

#include <string>
#include <string_view>

struct MetricsRequest {
    std::string id;     // the session id, at most 255 bytes, may be empty
    std::string node;   // at most 255 bytes; empty when no node is named
    std::string pwd;    // at most 255 bytes
    std::string url;    // at most 599 bytes, passed on to the node after a check
    std::string fresh;  // at most 7 bytes; only "1" is passed on
};

// The request parameters id (else session), node, pwd, url and fresh, each cut to its capacity.
MetricsRequest read_metrics_request();

// The values of an explained request: `node` and `id` cut as their parameters are; nothing else.
MetricsRequest metrics_request_for(std::string_view node, std::string_view id);
