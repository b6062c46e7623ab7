// The request flow of session-slots: the access gate, then the server-sent event stream of
// one session's slots.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_watch.h"
#include "platform.h"
#include "request_scope.h"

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

// What a client was last sent of a file: nothing yet, or one version of it, as told by its
// modification time (to the nanosecond), size, device and inode.
class SentVersion {
public:
    // Nothing sent yet.
    SentVersion() = default;
    // The version of the file whose status is `sent`.
    SentVersion(const FileStatus& sent);

    // True when a version was sent and `current` is the status of that same version.
    bool matches(const FileStatus& current) const;

private:
    std::int64_t mtime_seconds_ = 0;
    std::int64_t size_ = 0;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    // Below a second, so it fits.
    std::uint32_t mtime_nanoseconds_ = 0;
    bool sent_ = false;
};

// True when the file must be sent: nothing sent yet, or its modification time (to the
// nanosecond), size, device or inode differs from the file sent last.
bool needs_send(const SentVersion& last_sent, const FileStatus& current);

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

// The program's own clocks, which every feed that keeps them refers to.
inline constexpr StreamTiming k_stream_timing{};

// True when a ping is due at `now`, the last one (or the init event) having gone out at
// `last_ping`.
bool ping_due(std::chrono::steady_clock::time_point last_ping,
              std::chrono::steady_clock::time_point now,
              const StreamTiming& timing);

class SlotFeed;

// What drives a feed: the CGI loop of one stream, or the resident loop of many.
class StreamFront {
public:
    virtual ~StreamFront() = default;
    // Runs SlotFeed::search for the feed and hands its answer to take_search_result, at once or
    // later from the loop that drives the feed; never two searches of one feed at once.
    virtual void start_search(SlotFeed& feed) = 0;
};

// One client of a feed: the answer of one request, from its header to its last event or ping.
// It writes through write_standard_output inside the scope of its request (none for a CGI run),
// so its bytes are the same under either front.
class SlotStream {
public:
    using Clock = std::chrono::steady_clock;

    // A client writing in the scope of `request` (nullptr: the process's own output); its pings
    // keep the clocks of its feed.
    explicit SlotStream(const RequestWorld* request = nullptr) : request_(request) {}

    // Writes the answer's header and the init event for session `id`; the next turn of its feed
    // looks at the file for it.
    void open(std::string_view id);
    // True once a write failed: the client has gone, or a stop came.
    bool ended() const { return ended_; }

private:
    friend class SlotFeed;

    bool write(std::string_view bytes);
    bool gone() const;
    bool backed_up() const;
    bool ready_to_look(Clock::time_point now) const;
    bool held_for_writer(Clock::time_point writer_began, Clock::time_point now) const;
    void ping_if_due(const StreamTiming& timing, Clock::time_point now);

    const RequestWorld* request_;
    SentVersion last_sent_;
    Clock::time_point last_ping_;
    // The init event or the last slots event.
    Clock::time_point last_event_;
    // No slots event goes out before this moment.
    Clock::time_point next_event_allowed_;
    bool poll_look_pending_ = false;
    bool woken_look_pending_ = false;
    // Its output was backed up at the last turn: its look waits for the next poll.
    bool waiting_for_reader_ = false;
    // Its output was under the bound at the last ask and nothing was written since: only its own
    // writes fill it, so it is under the bound still, and the output need not be asked.
    mutable bool drained_since_write_ = false;
    bool ended_ = false;
};

// What every stream of one session shares, as a state machine: the search for the session (on
// every fifth poll, skipped while nothing it looked at has changed), the watch of its slots.json,
// and the looks at that file, each read once for all its clients. A front opens it with the first
// search's answer, then gives it a turn whenever next_turn() has come or its watch reported a new
// version. Turns run on one thread; only search() may run on another, one at a time.
class SlotFeed {
public:
    using Clock = std::chrono::steady_clock;

    // The feed of session `id` (already checked) whose watches come from `hub` and whose clocks
    // are `timing`, both of which must outlive it; without `notifications` it only polls.
    SlotFeed(WatchHub& hub, bool notifications, std::string id, const StreamTiming& timing = k_stream_timing);
    // The feed keeps a reference to its clocks: a temporary would be gone after the call.
    SlotFeed(WatchHub& hub, bool notifications, std::string id, const StreamTiming&& timing) = delete;

    const std::string& id() const { return id_; }
    // Searches for the session with `locator`, following what the search looks at; the slots
    // path, or nothing when no stage found the session.
    std::optional<std::string> search(LocateContext& locator);
    // Starts the feed with the answer of its first search.
    void open(std::optional<std::string> first_path);
    // Takes the answer of the search a front started.
    void take_search_result(std::optional<std::string> path);
    // Adds a client that opened; it must outlive its place in the feed.
    void add(SlotStream& client);
    // Drops a client (one that ended, or whose request went).
    void remove(const SlotStream& client);
    bool has_clients() const { return !clients_.empty(); }
    // True when a client's write failed or its reader went: it is to be removed.
    bool has_ended_clients() const;
    // Does what is due: the poll (relocating on every fifth, every client's ping clock) and the
    // look at the file for the clients it may have changed for. A client whose write fails ends
    // (SlotStream::ended) and stays until it is removed.
    void turn(StreamFront& front);
    // When the next turn is due, unless the watch reports a new version before.
    Clock::time_point next_turn() const;
    // Calls `wake` whenever the watch of the slots file, this one or a later one, reports a new
    // version; on the thread that hands out the notifications, with the hub's lock held.
    void wake_on_new_versions(std::function<void()> wake);

private:
    void rewatch_if_needed();
    bool search_can_be_skipped();
    // True when it started a search.
    bool relocate_if_due(StreamFront& front);
    Clock::time_point writer_began(bool cut);
    std::optional<FileStatus> look();
    void send_if_changed(const std::vector<SlotStream*>& looking);

    // What an idle turn reads comes first, so it shares as few cache lines as it can.
    Clock::time_point next_poll_;
    std::vector<SlotStream*> clients_;
    // Wakes the feed when the slots file is closed after writing or renamed into place.
    FileWatch watch_;
    // The file the slots path named at the last look that walked it, and the watch's count of
    // name changes just before; none while the looks walk the path.
    HeldFile held_;
    std::uint32_t held_at_name_changes_ = 0;
    unsigned polls_since_locate_ = 0;
    unsigned polls_not_found_ = 0;
    bool notifications_;
    bool search_running_ = false;
    // The watch reported a new version while the file was read: look once more.
    bool look_again_ = false;
    // What the last search looked at, so the next one runs only once some of it has changed.
    SearchFollower follower_;
    const StreamTiming& timing_;
    // When a look first found the file empty or cut short since one last found it whole; the
    // epoch while none did.
    Clock::time_point found_cut_at_;
    std::string slots_path_;
    WatchHub& hub_;
    std::string id_;
    std::function<void()> wake_;
};

// True when KAELIX_SLOTS_POLL_ONLY starts with 1: the file is only looked at on polls, for
// comparison and for file systems whose notifications cannot be trusted.
bool poll_only_requested();

// The `id` parameter, or `session` when `id` is empty.
std::string read_session_id();

// Reads the session id, answers 400 for a bad one, else streams until the client goes away
// or a stop is requested, locating the session with `locator` for the whole stream. The process
// exit status: always 0.
int run_slot_stream(LocateContext& locator, const StreamTiming& timing = k_stream_timing);
