// The request flow of session-slots: the access gate, then the server-sent event stream of
// one session's slots.json.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"

class LocateContext;

// True when the comma-separated `list` (cut to 1023 bytes) holds an element equal to `name`.
bool list_contains(std::string_view list, std::string_view name);

// True when the request may go on; otherwise writes the 401 or 403 answer and yields false.
bool check_access();

// True for a non-empty id of at most 120 bytes of letters, digits, space, '-' and '_'.
bool is_valid_session_id(std::string_view id);

// `text` as the body of a JSON string.
std::string json_string_body(std::string_view text);

// What a slots event begins with; the file's bytes are read in right after it.
inline constexpr std::string_view k_slots_event_head = "event: slots\ndata: ";

// Makes `event`, k_slots_event_head followed by a file's bytes, the whole slots event in place:
// CRs dropped, LFs as spaces, a final LF dropped, the closing blank line added (within the
// buffer's room when it has two bytes to spare).
void finish_slots_event(std::string& event);

// True when the file must be sent: nothing sent yet, or its modification time (to the
// nanosecond), size, device or inode differs from the file sent last.
bool needs_send(const std::optional<FileStatus>& last_sent, const FileStatus& current);

// The stream's clocks, all on the monotonic clock: the real program keeps the defaults, tests
// shorten them.
struct StreamTiming {
    // How often the stream looks at the file without a wake, relocates, and checks the ping.
    std::chrono::milliseconds poll_interval{300};
    // Pings keep the rhythm of a clock that ticks this often: a ping is due once the tick count
    // has moved by ping_silence / ping_tick since the last ping.
    std::chrono::milliseconds ping_tick{1000};
    std::chrono::milliseconds ping_silence{15000};
};

// True when a ping is due at `now`, the last one (or the init event) having gone out at
// `last_ping`.
bool ping_due(std::chrono::steady_clock::time_point last_ping,
              std::chrono::steady_clock::time_point now,
              const StreamTiming& timing);

// Reads the session id, answers 400 for a bad one, else streams until the client goes away
// or a stop is requested, locating the session with `locator` for the whole stream. The process
// exit status: always 0.
int run_slot_stream(LocateContext& locator, const StreamTiming& timing = {});
