#include "slot_stream.h"

#include <algorithm>
#include <cstdio>

#include "cgi_io.h"
#include "locator.h"
#include "text_util.h"
#include "request_params.h"

volatile std::sig_atomic_t g_stop_requested = 0;

namespace {

constexpr std::size_t k_permissions_capacity = 1024;
constexpr std::size_t k_password_param_capacity = 128;
constexpr std::size_t k_id_param_capacity = 256;
constexpr std::size_t k_max_id_length = 120;
constexpr unsigned k_poll_ms = 300;
constexpr unsigned k_polls_per_locate = 5;
constexpr std::int64_t k_ping_silence_seconds = 14;

constexpr std::string_view k_event_stream_type = "text/event-stream";
constexpr std::string_view k_event_stream_headers =
    "Cache-Control: no-cache\r\n"
    "X-Accel-Buffering: no\r\n"
    "Connection: close\r\n";
constexpr std::string_view k_ping = ": ping\n\n";

// True when the bearer header, the X-Bot-Password header or the pwd parameter carries `password`.
bool password_given(std::string_view password) {
    const std::optional<std::string_view> authorization = env_value("HTTP_AUTHORIZATION");
    if (authorization && bearer_credential(*authorization) == password) {
        return true;
    }
    if (env_value("HTTP_X_BOT_PASSWORD") == password) {
        return true;
    }
    // Without QUERY_STRING the parameter reads as empty, which never matches.
    std::string pwd = query_param("pwd", k_password_param_capacity);
    return !pwd.empty() && pwd == password;
}

// Writes a refusal answer (no reason phrase, no charset); always false, so the gate can return it.
bool refuse(std::string_view status, std::string_view message) {
    write_json_error(status, message, k_json_type);
    return false;
}

// Letters, digits, space, '-' and '_': the bytes an id may hold.
bool is_id_byte(char c) {
    return is_ascii_alnum(c) || c == ' ' || c == '-' || c == '_';
}

// Writes one event whole and flushes it; false when standard output reports an error.
bool write_event(std::string_view bytes) {
    std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
    return written == bytes.size() && std::ferror(stdout) == 0;
}

// The stream's state between polls.
struct StreamState {
    std::string id;
    std::string slots_path;
    unsigned polls_since_locate = 0;
    std::optional<FileStatus> last_sent;
    std::int64_t last_ping = 0;
};

// Runs the locator while the path is unknown, else on every fifth poll.
void relocate_if_due(StreamState& state) {
    if (!state.slots_path.empty() && ++state.polls_since_locate < k_polls_per_locate) {
        return;
    }
    if (std::optional<std::string> path = locate_slots_path(state.id)) {
        state.slots_path = std::move(*path);
    }
    state.polls_since_locate = 0;
}

// Sends the slots file when it changed; false when the client has gone.
bool send_if_changed(StreamState& state) {
    if (state.slots_path.empty()) {
        return true;
    }
    std::optional<FileStatus> status = file_status(state.slots_path.c_str());
    if (!status || !status->is_regular || !needs_send(state.last_sent, *status)) {
        return true;
    }
    std::optional<std::string> content = read_file_bytes(state.slots_path.c_str());
    if (!content) {
        return true;
    }
    if (!write_event(slots_event(*content))) {
        return false;
    }
    state.last_sent = status;
    return true;
}

// Pings after more than 14 seconds of silence on the ping clock; false when the client has gone.
bool ping_if_due(StreamState& state) {
    std::int64_t now = now_seconds();
    if (now - state.last_ping <= k_ping_silence_seconds) {
        return true;
    }
    if (!write_event(k_ping)) {
        return false;
    }
    state.last_ping = now;
    return true;
}

// Polls every 300 ms until the client has gone or a stop is requested.
void stream_slots(StreamState& state) {
    while (true) {
        relocate_if_due(state);
        if (!send_if_changed(state) || !ping_if_due(state)) {
            return;
        }
        sleep_milliseconds(k_poll_ms);
        if (g_stop_requested) {
            return;
        }
    }
}

// The `id` parameter, or `session` when `id` is empty.
std::string read_session_id() {
    std::string id = query_param("id", k_id_param_capacity);
    if (id.empty()) {
        id = query_param("session", k_id_param_capacity);
    }
    return id;
}

}  // namespace

bool list_contains(std::string_view list, std::string_view name) {
    bool found = false;
    for_each_list_piece(cut_to_capacity(list, k_permissions_capacity), ",", [&](std::string_view element) {
        found = !element.empty() && element == name;
        return !found;
    });
    return found;
}

bool check_access() {
    if (const std::optional<std::string_view> password = env_value("BOT_PASSWORD")) {
        return password_given(*password) || refuse("401", "invalid node password");
    }
    if (env_value("X_AUTHENTICATED") != "1") {
        return refuse("401", "unauthorized");
    }
    const std::optional<std::string_view> permissions = env_value("X_USER_PERMISSIONS");
    if (!permissions || !(list_contains(*permissions, "bot") || list_contains(*permissions, "admin"))) {
        return refuse("403", "forbidden");
    }
    return true;
}

bool is_valid_session_id(std::string_view id) {
    for (char c : id) {
        if (!is_id_byte(c)) {
            return false;
        }
    }
    return !id.empty() && id.size() <= k_max_id_length;
}

std::string json_string_body(std::string_view text) {
    std::string body;
    for (char c : text) {
        switch (c) {
        case '"':
        case '\\':
            body += '\\';
            body += c;
            break;
        case '\n':
            body += "\\n";
            break;
        case '\t':
            body += "\\t";
            break;
        case '\r':
            body += "\\r";
            break;
        default:
            if (static_cast<unsigned char>(c) < 32) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                body += escape;
            } else {
                body += c;
            }
        }
    }
    return body;
}

std::string slots_event(std::string_view file_bytes) {
    std::string event = "event: slots\ndata: ";
    event.reserve(event.size() + file_bytes.size() + 2);
    for (std::size_t i = 0; i < file_bytes.size(); ++i) {
        char c = file_bytes[i];
        if (c == '\r') {
            continue;
        }
        if (c == '\n') {
            if (i + 1 < file_bytes.size()) {
                event += ' ';
            }
            continue;
        }
        event += c;
    }
    event += "\n\n";
    return event;
}

bool needs_send(const std::optional<FileStatus>& last_sent, const FileStatus& current) {
    return !last_sent || last_sent->mtime_seconds != current.mtime_seconds ||
           last_sent->mtime_nanoseconds != current.mtime_nanoseconds || last_sent->size != current.size ||
           last_sent->device != current.device || last_sent->inode != current.inode;
}

int run_slot_stream() {
    install_stop_handler(&g_stop_requested);
    ignore_broken_pipe();
    // Every locate opens and frees the same directory buffers for as long as the stream lasts.
    keep_freed_heap();
    StreamState state;
    state.id = read_session_id();
    if (!is_valid_session_id(state.id)) {
        write_json_error("400 Bad Request", "bad id");
        return 0;
    }
    state.slots_path = locate_slots_path(state.id).value_or(std::string());
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    write_cgi_answer("", k_event_stream_type, "", k_event_stream_headers);
    write_event("event: init\ndata: {\"id\":\"" + json_string_body(state.id) + "\"}\n\n");
    state.last_ping = now_seconds();
    if (!g_stop_requested) {
        stream_slots(state);
    }
    return 0;
}
