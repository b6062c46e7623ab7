// The answers of the two programs that several black-box suites expect, byte for byte, kept in
// one place so that the suites cannot drift apart.
#pragma once

#include <string>

namespace expected_answers {

inline const std::string k_json_head = "Content-Type: application/json\r\n\r\n";
inline const std::string k_json_utf8_head = "Content-Type: application/json; charset=utf-8\r\n\r\n";

// session-slots: the gate's refusals (no reason phrase, no charset) and the id check.
inline const std::string k_bad_password = "Status: 401\r\n" + k_json_head + "{\"error\":\"invalid node password\"}\n";
inline const std::string k_unauthorized = "Status: 401\r\n" + k_json_head + "{\"error\":\"unauthorized\"}\n";
inline const std::string k_forbidden = "Status: 403\r\n" + k_json_head + "{\"error\":\"forbidden\"}\n";
inline const std::string k_bad_id = "Status: 400 Bad Request\r\n" + k_json_utf8_head + "{\"error\":\"bad id\"}\n";

// session-slots: the stream's head and events.
inline const std::string k_stream_head =
    "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "X-Accel-Buffering: no\r\nConnection: close\r\n\r\n";
inline const std::string k_slots_head = "event: slots\ndata: ";
inline const std::string k_ping = ": ping\n\n";

// The init event of a stream whose id, as a JSON string body, is `json_id`.
inline std::string init_event(const std::string& json_id) {
    return "event: init\ndata: {\"id\":\"" + json_id + "\"}\n\n";
}

// node-metrics: the refusals and the failures of the call to the node.
inline const std::string k_not_found =
    "Status: 404 Not Found\r\n" + k_json_utf8_head + "{\"error\":\"node not found or access denied\"}\n";
inline const std::string k_invalid_url =
    "Status: 400 Bad Request\r\n" + k_json_utf8_head + "{\"error\":\"invalid url\"}\n";
inline const std::string k_bad_gateway = "Status: 502 Bad Gateway\r\n" + k_json_utf8_head;
inline const std::string k_empty_response = k_bad_gateway + "{\"error\":\"empty response\"}\n";
inline const std::string k_upstream_failed = k_bad_gateway + "{\"error\":\"upstream failed\"}\n";

// node-metrics relaying the body the suites' fixture node answers with.
inline const std::string k_node_body = "{\"ok\":1}";
inline const std::string k_relayed = k_json_utf8_head + k_node_body + "\n";

}  // namespace expected_answers
