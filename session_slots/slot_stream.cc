#include "slot_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "capacities.h"
#include "cgi_io.h"
#include "file_watch.h"
#include "locator.h"
#include "request_params.h"
#include "text_util.h"

namespace {

constexpr unsigned k_polls_per_locate = 5;
// While the watch shows nothing the last search looked at has changed, a locator run is skipped,
// but never this many times in a row: every 20th run (30 s) searches afresh, for the changes no
// watch sees (a folder further up a path replaced, a mount, a file system that reports nothing).
constexpr unsigned k_locator_runs_per_search = 20;
// An id no stage finds is looked for on every poll this many times, then on every fifth poll.
constexpr unsigned k_polls_before_backing_off = 10;
// Least time between two slots events: a writer that closes the file hundreds of times a second
// gets its latest content at most 20 times a second.
constexpr std::chrono::milliseconds k_min_event_gap{50};
// Longest hold of a content for a writer still at work, after the last event: a writer that
// never falls quiet is still streamed about once a second.
constexpr std::chrono::seconds k_busy_writer_hold{1};

constexpr std::string_view k_event_stream_type = "text/event-stream";
constexpr std::string_view k_event_stream_headers =
    "Cache-Control: no-cache\r\n"
    "X-Accel-Buffering: no\r\n"
    "Connection: close\r\n";
constexpr std::string_view k_ping = ": ping\n\n";
constexpr std::string_view k_event_end = "\n\n";

// True when the bearer header, the X-Bot-Password header or the pwd parameter carries `password`.
bool password_given(std::string_view password) {
    const std::optional<std::string_view> authorization = env_value("HTTP_AUTHORIZATION");
    const std::optional<std::string_view> bearer = authorization ? bearer_credential(*authorization) : std::nullopt;
    if (bearer && same_secret(*bearer, password)) {
        return true;
    }
    const std::optional<std::string_view> header = env_value("HTTP_X_BOT_PASSWORD");
    if (header && same_secret(*header, password)) {
        return true;
    }
    // Without QUERY_STRING the parameter reads as empty, which never matches.
    std::string pwd = query_param("pwd", k_password_param_capacity);
    return !pwd.empty() && same_secret(pwd, password);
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

// Writes one event whole; false when the client has gone or a stop came first.
bool write_event(std::string_view bytes) {
    return write_standard_output(bytes);
}

using Clock = std::chrono::steady_clock;

// The stream's state between polls.
struct StreamState {
    StreamTiming timing;
    std::string id;
    std::string slots_path;
    unsigned polls_since_locate = 0;
    unsigned polls_not_found = 0;
    // Locator runs skipped since the last search.
    unsigned searches_skipped = 0;
    std::optional<FileStatus> last_sent;
    Clock::time_point last_ping;
    // The init event or the last slots event.
    Clock::time_point last_event;
    explicit StreamState(bool notifications) : hub(notifications), follower(hub) {}

    // The one wait point of the stream, and the notifications of the two watches below.
    WatchHub hub;
    // Wakes the stream when the slots file is closed after writing or renamed into place.
    FileWatch watch;
    // What the last search looked at, so the next one runs only once some of it has changed.
    SearchFollower follower;
    // No slots event goes out before this moment.
    Clock::time_point next_event_allowed;
    // The watch reported a new version while the file was read: look once more.
    bool look_again = false;
};

// Follows the slots path with the watch; tried again at every locator run while none can be had.
void rewatch_if_needed(StreamState& state) {
    if (!state.hub.is_active() || state.slots_path.empty()) {
        return;
    }
    if (state.watch.path() != state.slots_path || !state.watch.is_active()) {
        state.watch = FileWatch(state.hub, state.slots_path);
    }
}

// True when this locator run is the one in k_locator_runs_per_search that searches afresh.
bool fresh_search_due(const StreamState& state) {
    return state.searches_skipped + 1 >= k_locator_runs_per_search;
}

// True when the locator run may be skipped: the path is known and nothing the last search looked
// at has changed since, so a search would find the same path.
bool search_can_be_skipped(StreamState& state) {
    if (state.slots_path.empty() || fresh_search_due(state) || state.follower.search_changed()) {
        return false;
    }
    ++state.searches_skipped;
    return true;
}

// Searches for the session, following what the search looks at.
std::optional<std::string> search_followed(StreamState& state, LocateContext& locator) {
    state.follower.begin_search(fresh_search_due(state));
    state.searches_skipped = 0;
    locator.follow_in(&state.follower);
    std::optional<std::string> path = locate_slots_path(locator, state.id);
    locator.follow_in(nullptr);
    if (!path) {
        // The stream keeps the last path found, which no search has confirmed.
        state.follower.follow_nothing();
    }
    state.follower.end_search();
    return path;
}

// Runs the locator on every fifth poll; while the path is unknown, on every poll for the first
// ten polls, since a search that finds nothing costs a whole scan each time.
void relocate_if_due(StreamState& state, LocateContext& locator) {
    const bool every_poll = state.slots_path.empty() && state.polls_not_found < k_polls_before_backing_off;
    if (!every_poll && ++state.polls_since_locate < k_polls_per_locate) {
        return;
    }
    state.polls_since_locate = 0;
    if (!search_can_be_skipped(state)) {
        if (std::optional<std::string> path = search_followed(state, locator)) {
            state.slots_path = std::move(*path);
        } else if (state.slots_path.empty()) {
            ++state.polls_not_found;
        }
    }
    rewatch_if_needed(state);
}

// True while a writer at work (or one that changed the file while it was read) holds the
// content back: its next close wakes another look, but no longer than k_busy_writer_hold after
// the last event.
bool held_for_writer(const StreamState& state, bool changed_during_read) {
    return (changed_during_read || state.watch.write_in_progress()) &&
           Clock::now() < state.last_event + k_busy_writer_hold;
}

// Sends the slots file when it changed; false when the client has gone.
bool send_if_changed(StreamState& state) {
    if (state.slots_path.empty()) {
        return true;
    }
    // A status alone is the cheap look of every poll; the file is opened only once it changed.
    std::optional<FileStatus> status = file_status(state.slots_path.c_str());
    if (!status || !status->is_regular || !needs_send(state.last_sent, *status) || held_for_writer(state, false)) {
        return true;
    }
    // The bytes and the status recorded for them come from one opened file.
    const std::optional<RegularFile> opened = open_regular_file(state.slots_path.c_str());
    if (!opened || !needs_send(state.last_sent, opened->status)) {
        return true;
    }
    std::optional<std::string> event =
        read_opened_after(*opened, k_max_slots_bytes, k_slots_event_head, k_event_end.size());
    if (!event) {
        return true;
    }
    // A writer that began again while the file was read may have left it half written; its
    // close wakes the next look, so nothing half written need go out before the hold ends.
    if (state.hub.wait(0) == WaitResult::output_closed) {
        return false;
    }
    state.look_again = state.watch.take_new_version();
    if (held_for_writer(state, state.look_again)) {
        return true;
    }
    finish_slots_event(*event);
    if (!write_event(*event)) {
        return false;
    }
    state.last_sent = opened->status;
    state.last_event = Clock::now();
    state.next_event_allowed = state.last_event + k_min_event_gap;
    return true;
}

// Pings once due; false when the client has gone.
bool ping_if_due(StreamState& state) {
    Clock::time_point now = Clock::now();
    if (!ping_due(state.last_ping, now, state.timing)) {
        return true;
    }
    if (!write_event(k_ping)) {
        return false;
    }
    state.last_ping = now;
    return true;
}

// Milliseconds from now until `moment`, none when it has passed.
unsigned milliseconds_until(Clock::time_point moment) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(moment - Clock::now());
    return left.count() > 0 ? static_cast<unsigned>(left.count()) : 0U;
}

// Polls every poll interval (the locator on every fifth poll, the ping clock) and looks at the file
// again whenever the watch reports a new version, until the client has gone or a stop is
// requested. A look that comes within 50 ms of the last event waits for the 50 ms to pass; a
// woken look that finds a writer busy again by then is left to the wake of that writer's close,
// or to the first poll a second after the last event when no close comes.
void stream_slots(StreamState& state, LocateContext& locator) {
    rewatch_if_needed(state);
    Clock::time_point next_poll = Clock::now();
    bool poll_look_pending = false;
    bool woken_look_pending = false;
    while (true) {
        bool poll_due = Clock::now() >= next_poll;
        if (poll_due) {
            relocate_if_due(state, locator);
            poll_look_pending = true;
        }
        if ((poll_look_pending || woken_look_pending) && Clock::now() >= state.next_event_allowed) {
            bool look = poll_look_pending || !state.watch.write_in_progress();
            poll_look_pending = woken_look_pending = false;
            if (look && !send_if_changed(state)) {
                return;
            }
        }
        if (poll_due) {
            if (!ping_if_due(state)) {
                return;
            }
            next_poll = Clock::now() + state.timing.poll_interval;
        }
        // A look that found the file changed again while it was read looks again at once, and so
        // does a new version that a search's look at the notifications came upon.
        woken_look_pending =
            woken_look_pending || std::exchange(state.look_again, false) || state.watch.take_new_version();
        bool look_pending = poll_look_pending || woken_look_pending;
        Clock::time_point wake_by = look_pending ? std::min(next_poll, state.next_event_allowed) : next_poll;
        if (state.hub.wait(milliseconds_until(wake_by)) == WaitResult::output_closed || stop_requested()) {
            return;
        }
        woken_look_pending = woken_look_pending || state.watch.take_new_version();
    }
}

// True when KAELIX_SLOTS_POLL_ONLY starts with 1: the file is only looked at on polls, for
// comparison and for file systems whose notifications cannot be trusted.
bool poll_only_requested() {
    const std::optional<std::string_view> setting = env_value("KAELIX_SLOTS_POLL_ONLY");
    return setting && setting->front() == '1';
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
    // On Windows a file named CON or NUL.txt is a device, never a session.
    return !id.empty() && id.size() <= k_max_id_length && !names_device(id);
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

void finish_slots_event(std::string& event) {
    // Every byte stays or goes one for one, so the data is rewritten in the buffer it was read into.
    std::size_t kept = k_slots_event_head.size();
    for (std::size_t i = kept; i < event.size(); ++i) {
        char c = event[i];
        if (c == '\r') {
            continue;
        }
        if (c == '\n') {
            if (i + 1 < event.size()) {
                event[kept++] = ' ';
            }
            continue;
        }
        event[kept++] = c;
    }
    event.resize(kept);
    event.append(k_event_end);
}

bool ping_due(Clock::time_point last_ping, Clock::time_point now, const StreamTiming& timing) {
    // Whole ticks: pings keep the rhythm of a ticking clock while a step of the wall clock can
    // neither stop nor hasten them.
    auto ticks = [&](Clock::time_point moment) {
        return std::chrono::floor<std::chrono::milliseconds>(moment.time_since_epoch()) / timing.ping_tick;
    };
    return ticks(now) - ticks(last_ping) >= timing.ping_silence / timing.ping_tick;
}

bool needs_send(const std::optional<FileStatus>& last_sent, const FileStatus& current) {
    return !last_sent || last_sent->mtime_seconds != current.mtime_seconds ||
           last_sent->mtime_nanoseconds != current.mtime_nanoseconds || last_sent->size != current.size ||
           last_sent->device != current.device || last_sent->inode != current.inode;
}

int run_slot_stream(LocateContext& locator, const StreamTiming& timing) {
    install_stop_handler();
    ignore_broken_pipe();
    // Every locate opens and frees the same directory buffers for as long as the stream lasts.
    keep_freed_heap();
    StreamState state(!poll_only_requested());
    state.timing = timing;
    state.id = read_session_id();
    if (!is_valid_session_id(state.id)) {
        write_json_error("400 Bad Request", "bad id");
        return 0;
    }
    state.slots_path = search_followed(state, locator).value_or(std::string());
    write_cgi_answer("", k_event_stream_type, "", k_event_stream_headers);
    write_event("event: init\ndata: {\"id\":\"" + json_string_body(state.id) + "\"}\n\n");
    state.last_ping = Clock::now();
    state.last_event = state.last_ping;
    if (!stop_requested()) {
        stream_slots(state, locator);
    }
    return 0;
}
