// The request flow of session-slots: the access gate, then the server-sent event stream of
// one session's slots.json.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "file_watch.h"
#include "platform.h"

class LocateContext;
class SlotStream;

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

// What drives a stream: the CGI loop of one stream, or the resident loop of many.
class StreamFront {
public:
    virtual ~StreamFront() = default;
    // Runs SlotStream::search for the stream and hands its answer to take_search_result, at once
    // or later from the loop that drives the stream; never two searches of one stream at once.
    virtual void start_search(SlotStream& stream, bool fresh) = 0;
    // Hands the notifications waiting to the watches; true when the client has gone.
    virtual bool client_gone() = 0;
};

// The event stream of one session's slots.json as a state machine: a front opens it with the
// first search's answer, then gives it a turn whenever next_turn() has come or its watch reported
// a new version. It writes through write_standard_output, so its bytes are the same under either
// front. Turns run on one thread; only search() may run on another, one at a time.
class SlotStream {
public:
    using Clock = std::chrono::steady_clock;

    // A stream of session `id` (already checked) whose watches come from `hub`, which must
    // outlive it; without `notifications` it only polls.
    SlotStream(WatchHub& hub, bool notifications, std::string id, const StreamTiming& timing = {});

    const std::string& id() const { return id_; }
    // Searches for the session with `locator`, following what the search looks at (afresh when
    // `fresh`); the slots path, or nothing when no stage found the session.
    std::optional<std::string> search(LocateContext& locator, bool fresh);
    // Writes the answer's header and the init event, the session at `first_path` when the first
    // search found it.
    void open(std::optional<std::string> first_path);
    // Takes the answer of the search a front started.
    void take_search_result(std::optional<std::string> path);
    // Does what is due: the poll (relocating on every fifth, the ping clock) and the look at the
    // file when it may have changed. False once the client has gone.
    bool turn(StreamFront& front);
    // When the next turn is due, unless the watch reports a new version before.
    Clock::time_point next_turn() const;
    // Calls `wake` whenever the watch of the slots file, this one or a later one, reports a new
    // version; on the thread that hands out the notifications, with the hub's lock held.
    void wake_on_new_versions(std::function<void()> wake);

private:
    void rewatch_if_needed();
    bool fresh_search_due() const;
    bool search_can_be_skipped();
    void relocate_if_due(StreamFront& front);
    bool held_for_writer(bool changed_during_read) const;
    bool send_if_changed(StreamFront& front);
    bool ping_if_due();

    WatchHub& hub_;
    bool notifications_;
    StreamTiming timing_;
    std::string id_;
    std::string slots_path_;
    unsigned polls_since_locate_ = 0;
    unsigned polls_not_found_ = 0;
    // Locator runs skipped since the last search.
    unsigned searches_skipped_ = 0;
    bool search_running_ = false;
    std::optional<FileStatus> last_sent_;
    Clock::time_point last_ping_;
    // The init event or the last slots event.
    Clock::time_point last_event_;
    // Wakes the stream when the slots file is closed after writing or renamed into place.
    FileWatch watch_;
    std::function<void()> wake_;
    // What the last search looked at, so the next one runs only once some of it has changed.
    SearchFollower follower_;
    // No slots event goes out before this moment.
    Clock::time_point next_event_allowed_;
    Clock::time_point next_poll_;
    bool poll_look_pending_ = false;
    bool woken_look_pending_ = false;
    // The watch reported a new version while the file was read: look once more.
    bool look_again_ = false;
};

// True when KAELIX_SLOTS_POLL_ONLY starts with 1: the file is only looked at on polls, for
// comparison and for file systems whose notifications cannot be trusted.
bool poll_only_requested();

// The `id` parameter, or `session` when `id` is empty.
std::string read_session_id();

// Reads the session id, answers 400 for a bad one, else streams until the client goes away
// or a stop is requested, locating the session with `locator` for the whole stream. The process
// exit status: always 0.
int run_slot_stream(LocateContext& locator, const StreamTiming& timing = {});
