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

// Milliseconds from now until `moment`, none when it has passed.
unsigned milliseconds_until(Clock::time_point moment) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(moment - Clock::now());
    return left.count() > 0 ? static_cast<unsigned>(left.count()) : 0U;
}

// The CGI front: one stream, searched where the stream runs.
class CgiFront : public StreamFront {
public:
    explicit CgiFront(LocateContext& locator) : locator_(locator) {}
    void start_search(SlotFeed& feed) override { feed.take_search_result(feed.search(locator_)); }

private:
    LocateContext& locator_;
};

}  // namespace

void SlotStream::open(std::string_view id) {
    {
        const RequestScope scope(request_);
        write_cgi_answer("", k_event_stream_type, "", k_event_stream_headers);
    }
    write("event: init\ndata: {\"id\":\"" + json_string_body(id) + "\"}\n\n");
    last_ping_ = Clock::now();
    last_event_ = last_ping_;
    poll_look_pending_ = true;
}

// Writes one event whole in the client's scope; false, and the client ended, when it has gone or
// a stop came first.
bool SlotStream::write(std::string_view bytes) {
    drained_since_write_ = false;
    const RequestScope scope(request_);
    ended_ = ended_ || !write_event(bytes);
    return !ended_;
}

bool SlotStream::gone() const {
    const RequestScope scope(request_);
    return standard_output_gone();
}

// True while the client has not taken what it was given: nothing new is written to it until it
// has (a resident client; a CGI write waits for its reader instead).
bool SlotStream::backed_up() const {
    if (drained_since_write_) {
        return false;
    }
    const RequestScope scope(request_);
    drained_since_write_ = !output_backed_up();
    return !drained_since_write_;
}

// True when a look is pending for this client and its last event is far enough behind.
bool SlotStream::ready_to_look(Clock::time_point now) const {
    return !ended_ && (poll_look_pending_ || woken_look_pending_) && now >= next_event_allowed_;
}

// True while a writer that began at `writer_began` (the epoch for none) holds the content back:
// its next close wakes another look, but no longer than k_busy_writer_hold after the last event or
// after the writer began, whichever is later, so a file that a writer has just emptied is not sent
// empty to a stream that has been quiet for long.
bool SlotStream::held_for_writer(Clock::time_point writer_began, Clock::time_point now) const {
    return writer_began != Clock::time_point() && now < std::max(last_event_, writer_began) + k_busy_writer_hold;
}

// Pings once due at `now`; the client ends when the ping cannot be written.
void SlotStream::ping_if_due(const StreamTiming& timing, Clock::time_point now) {
    if (!ended_ && ping_due(last_ping_, now, timing) && !backed_up() && write(k_ping)) {
        last_ping_ = now;
    }
}

SlotFeed::SlotFeed(WatchHub& hub, bool notifications, std::string id, const StreamTiming& timing)
    : notifications_(notifications && hub.is_active()), timing_(timing), hub_(hub), id_(std::move(id)) {
    if (notifications_) {
        follower_ = SearchFollower(hub);
    }
}

// Follows the slots path with the watch; tried again at every locator run while none can be had.
void SlotFeed::rewatch_if_needed() {
    if (!notifications_ || slots_path_.empty()) {
        return;
    }
    if (watch_.path() != slots_path_ || !watch_.is_active()) {
        held_ = HeldFile();
        watch_ = FileWatch(hub_, slots_path_);
        if (wake_) {
            watch_.on_new_version(wake_);
        }
    }
}

void SlotFeed::wake_on_new_versions(std::function<void()> wake) {
    wake_ = std::move(wake);
    watch_.on_new_version(wake_);
}

// True when the locator run may be skipped: the path is known and nothing the last search looked
// at has changed since, so a search would find the same path.
bool SlotFeed::search_can_be_skipped() {
    return !slots_path_.empty() && !follower_.search_changed();
}

std::optional<std::string> SlotFeed::search(LocateContext& locator) {
    follower_.begin_search();
    locator.follow_in(&follower_);
    std::optional<std::string> path = locate_slots_path(locator, id_);
    locator.follow_in(nullptr);
    if (!path) {
        // The feed keeps the last path found, which no search has confirmed.
        follower_.follow_nothing();
    }
    follower_.end_search();
    return path;
}

void SlotFeed::open(std::optional<std::string> first_path) {
    slots_path_ = std::move(first_path).value_or(std::string());
    next_poll_ = Clock::now();
    rewatch_if_needed();
}

void SlotFeed::take_search_result(std::optional<std::string> path) {
    search_running_ = false;
    if (path) {
        // A session found elsewhere is looked at without waiting for the next poll.
        if (*path != slots_path_) {
            for (SlotStream* client : clients_) {
                client->poll_look_pending_ = true;
            }
        }
        slots_path_ = std::move(*path);
    } else if (slots_path_.empty()) {
        ++polls_not_found_;
    }
    rewatch_if_needed();
}

void SlotFeed::add(SlotStream& client) {
    clients_.push_back(&client);
}

void SlotFeed::remove(const SlotStream& client) {
    std::erase(clients_, &client);
}

bool SlotFeed::has_ended_clients() const {
    return std::any_of(clients_.begin(), clients_.end(), [](const SlotStream* client) { return client->ended_; });
}

// Runs the locator on every fifth poll; while the path is unknown, on every poll for the first
// ten polls, since a search that finds nothing costs a whole scan each time.
bool SlotFeed::relocate_if_due(StreamFront& front) {
    const bool every_poll = slots_path_.empty() && polls_not_found_ < k_polls_before_backing_off;
    if (search_running_ || (!every_poll && ++polls_since_locate_ < k_polls_per_locate)) {
        return false;
    }
    polls_since_locate_ = 0;
    if (search_can_be_skipped()) {
        rewatch_if_needed();
        return false;
    }
    // A folder on the way changed: the file held may no longer be the one the path names.
    held_ = HeldFile();
    search_running_ = true;
    front.start_search(*this);
    return true;
}

// When the writer that holds a look at the file back began; the epoch for none. It is the one
// the watch reports at work, or, for a file found `cut` (empty, or shorter than its status said)
// less than k_busy_writer_hold after a look first found it so, one that may have only just
// truncated it: the system reports a truncation only once it is done, while a reader sees the
// file cut already, and a new watch knows nothing of a writer that began before it. The earlier
// of the two when both hold.
SlotFeed::Clock::time_point SlotFeed::writer_began(bool cut) {
    const Clock::time_point reported = watch_.write_in_progress() ? watch_.write_began() : Clock::time_point();
    if (!cut) {
        found_cut_at_ = Clock::time_point();
        return reported;
    }
    const Clock::time_point now = Clock::now();
    if (found_cut_at_ == Clock::time_point()) {
        found_cut_at_ = now;
    }
    if (now >= found_cut_at_ + k_busy_writer_hold) {
        return reported;
    }
    return reported == Clock::time_point() ? found_cut_at_ : std::min(reported, found_cut_at_);
}

// The status of the slots file. While the watch of its folder shows every change and has
// reported none of the file's name since the last look that walked the path, and no search has
// found a folder on the way changed, the file that look held is the one the path names: its status
// costs no walk of the path, most of a look's cost at thousands of streams. Otherwise the path is
// walked, and a regular file it names held for the looks that follow.
std::optional<FileStatus> SlotFeed::look() {
    if (held_.is_held() && watch_.is_active() && watch_.name_changes() == held_at_name_changes_) {
        return held_.status();
    }
    held_ = HeldFile();
    if (watch_.shows_every_change()) {
        held_at_name_changes_ = watch_.name_changes();
        held_ = HeldFile::hold(slots_path_.c_str());
        std::optional<FileStatus> status = held_.status();
        if (status && status->is_regular) {
            return status;
        }
        // A link or a folder is looked at through its path, as always.
        held_ = HeldFile();
    }
    return file_status(slots_path_.c_str());
}

// Sends the slots file to the clients in `looking` for which it changed. The file is opened and
// read once for all of them, and only when one of them would get it.
void SlotFeed::send_if_changed(const std::vector<SlotStream*>& looking) {
    if (slots_path_.empty()) {
        return;
    }
    // A status alone is the cheap look of every poll; the file is opened only once it changed.
    std::optional<FileStatus> status = look();
    if (!status || !status->is_regular) {
        return;
    }
    const Clock::time_point began = writer_began(status->size == 0);
    const auto wants = [&](const SlotStream* client, const FileStatus& seen) {
        return needs_send(client->last_sent_, seen) && !client->held_for_writer(began, Clock::now());
    };
    if (std::none_of(looking.begin(), looking.end(), [&](const SlotStream* c) { return wants(c, *status); })) {
        return;
    }
    // The bytes and the status recorded for them come from one opened file.
    const std::optional<RegularFile> opened = open_regular_file(slots_path_.c_str());
    if (opened && (opened->status.inode != status->inode || opened->status.device != status->device)) {
        // The name came to name another file since the look: the next look walks the path.
        held_ = HeldFile();
    }
    if (!opened ||
        std::none_of(looking.begin(), looking.end(), [&](const SlotStream* c) { return wants(c, opened->status); })) {
        return;
    }
    std::optional<std::string> event =
        read_opened_after(*opened, k_max_slots_bytes, k_slots_event_head, k_event_end.size());
    if (!event) {
        return;
    }
    // A writer that began again while the file was read may have left it half written; its
    // close wakes the next look, so nothing half written need go out before the hold ends.
    hub_.dispatch();
    look_again_ = watch_.take_new_version();
    const std::size_t bytes_read = event->size() - k_slots_event_head.size();
    const Clock::time_point writer_again =
        writer_began(bytes_read == 0 || bytes_read < static_cast<std::uint64_t>(opened->status.size));
    // A new version that came while the file was read is complete, but what was read may be what
    // its writer had only begun (an emptied file, a half-written one): it is held, and the look
    // that follows at once sends the new version instead.
    const Clock::time_point began_again =
        writer_again == Clock::time_point() && look_again_ ? Clock::now() : writer_again;
    finish_slots_event(*event);
    for (SlotStream* client : looking) {
        if (!needs_send(client->last_sent_, opened->status)) {
            continue;
        }
        if (client->gone()) {
            client->ended_ = true;
            continue;
        }
        if (client->held_for_writer(began_again, Clock::now()) || !client->write(*event)) {
            continue;
        }
        client->last_sent_ = opened->status;
        client->last_event_ = Clock::now();
        client->next_event_allowed_ = client->last_event_ + k_min_event_gap;
    }
}

// Polls every poll interval (the locator on every fifth poll, the ping clocks) and looks at the
// file again whenever the watch reports a new version. A client's look that comes within 50 ms
// of its last event waits for the 50 ms to pass; a woken look that finds a writer busy again by
// then is left to the wake of that writer's close, or to the first poll a second after the last
// event when no close comes.
void SlotFeed::turn(StreamFront& front) {
    const bool woken = watch_.take_new_version();
    Clock::time_point now = Clock::now();
    const bool poll_due = now >= next_poll_;
    if (poll_due && relocate_if_due(front)) {
        // A front may run the search before it returns.
        now = Clock::now();
    }
    const bool writer_at_work = watch_.write_in_progress();
    // The clients of the running turn that look at the file: one list for every feed this thread
    // turns, kept so a turn allocates nothing.
    static thread_local std::vector<SlotStream*> looking;
    looking.clear();
    for (SlotStream* client : clients_) {
        client->woken_look_pending_ = client->woken_look_pending_ || woken;
        client->poll_look_pending_ = client->poll_look_pending_ || poll_due;
        client->waiting_for_reader_ = client->ready_to_look(now) && client->backed_up();
        if (client->ready_to_look(now) && !client->waiting_for_reader_) {
            const bool look = client->poll_look_pending_ || !writer_at_work;
            client->poll_look_pending_ = client->woken_look_pending_ = false;
            if (look) {
                looking.push_back(client);
            }
        }
    }
    if (!looking.empty()) {
        send_if_changed(looking);
    }
    if (poll_due) {
        for (SlotStream* client : clients_) {
            client->ping_if_due(timing_, now);
        }
        next_poll_ = now + timing_.poll_interval;
    }
    // A look that found the file changed again while it was read looks again at once, and so
    // does a new version that a search's look at the notifications came upon.
    if (std::exchange(look_again_, false) || watch_.take_new_version()) {
        for (SlotStream* client : clients_) {
            client->woken_look_pending_ = true;
        }
    }
}

SlotFeed::Clock::time_point SlotFeed::next_turn() const {
    Clock::time_point next = next_poll_;
    for (const SlotStream* client : clients_) {
        if (!client->ended_ && !client->waiting_for_reader_ &&
            (client->poll_look_pending_ || client->woken_look_pending_)) {
            next = std::min(next, client->next_event_allowed_);
        }
    }
    return next;
}

bool poll_only_requested() {
    const std::optional<std::string_view> setting = env_value("KAELIX_SLOTS_POLL_ONLY");
    return setting && setting->front() == '1';
}

std::string read_session_id() {
    std::string id = query_param("id", k_id_param_capacity);
    if (id.empty()) {
        id = query_param("session", k_id_param_capacity);
    }
    return id;
}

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

SentVersion::SentVersion(const FileStatus& sent)
    : mtime_seconds_(sent.mtime_seconds),
      size_(sent.size),
      device_(sent.device),
      inode_(sent.inode),
      mtime_nanoseconds_(static_cast<std::uint32_t>(sent.mtime_nanoseconds)),
      sent_(true) {}

bool SentVersion::matches(const FileStatus& current) const {
    return sent_ && mtime_seconds_ == current.mtime_seconds && mtime_nanoseconds_ == current.mtime_nanoseconds &&
           size_ == current.size && device_ == current.device && inode_ == current.inode;
}

bool needs_send(const SentVersion& last_sent, const FileStatus& current) {
    return !last_sent.matches(current);
}

int run_slot_stream(LocateContext& locator, const StreamTiming& timing) {
    install_stop_handler();
    ignore_broken_pipe();
    // Every locate opens and frees the same directory buffers for as long as the stream lasts.
    keep_freed_heap();
    const bool notifications = !poll_only_requested();
    WatchHub hub(notifications);
    std::string id = read_session_id();
    if (!is_valid_session_id(id)) {
        write_json_error("400 Bad Request", "bad id");
        return 0;
    }
    SlotFeed feed(hub, notifications, std::move(id), timing);
    SlotStream stream(nullptr);
    CgiFront front(locator);
    feed.open(feed.search(locator));
    stream.open(feed.id());
    feed.add(stream);
    if (stop_requested()) {
        return 0;
    }
    while (true) {
        feed.turn(front);
        if (stream.ended() || hub.wait(milliseconds_until(feed.next_turn())) == WaitResult::output_closed ||
            stop_requested()) {
            return 0;
        }
    }
}
