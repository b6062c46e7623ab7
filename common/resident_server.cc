#include "resident_server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "cgi_io.h"
#include "fastcgi_records.h"
#include "platform.h"
#include "resident_socket.h"

namespace {

using namespace std::chrono_literals;
using fastcgi::ProtocolStatus;
using fastcgi::RecordType;

// Bytes read from a connection at once, and reads at one wake, so one busy peer cannot hold the loop.
constexpr std::size_t k_read_bytes = 64 * 1024;
constexpr int k_reads_per_wake = 4;
// Connections accepted at one wake of the listening socket.
constexpr int k_accepts_per_wake = 64;
// After the descriptors ran out, accepting waits this long, instead of waking at once again.
constexpr auto k_accept_pause = 100ms;
// At a stop: how long the last output may still flow out, then how long the pool may take to
// end its work (its children are ended through the stop). Together well inside a second.
constexpr auto k_stop_flush = 300ms;
constexpr auto k_stop_drain = 500ms;
// A request whose unsent output stays over the bound this long has a client that stopped reading.
constexpr auto k_backed_up_limit = 10s;
// Descriptors kept for the process itself (standard streams, the loop, the watch hub, files the
// work opens), and for each thread of the pool, whose work may hold a child (its output pipe and
// process descriptor), its request's stop pipe and a file open at once. An open request itself
// holds only its connection, so thousands of streams fit under the usual hard limits.
constexpr std::size_t k_descriptor_reserve = 64;
constexpr std::size_t k_descriptors_per_worker = 6;
// A connection's queue grows by chunks of about this many bytes (one record of output), so
// growing it never copies what it holds and a sent chunk is freed at once.
constexpr std::size_t k_chunk_bytes = 64 * 1024;
// Chunks handed to the socket at one send.
constexpr std::size_t k_chunks_per_send = 64;

class Server;

// What one connection has queued for its peer; the connection's requests, which may outlive it on a
// worker thread, reach it while the connection lasts. Every member but `mutex` itself is guarded by it.
struct Outbox {
    std::mutex mutex;
    // Made by the first writer that waits for room, a worker's past the bound: nearly no
    // connection ever has one.
    std::unique_ptr<std::condition_variable> room;
    // The bytes not yet sent, in order; the first `sent` bytes of the front chunk are out already.
    // A list, which holds nothing while it is empty, as an idle stream's queue is nearly always.
    std::list<std::string> chunks;
    std::size_t sent = 0;
    std::size_t queued = 0;
    bool flush_posted = false;
    bool closed = false;

    // Queues `bytes` as they are.
    void append(std::string_view bytes);
    // Queues `bytes` as FCGI_STDOUT records of request `id`, each encoded in place.
    void append_stdout(std::uint16_t id, std::string_view bytes);
    // Sends what `socket` takes now without waiting and drops it; false when the socket failed.
    bool send_to(int socket);
    // Waits, with `lock` held on `mutex`, until `ready` is true; woken by wake_writers().
    template <typename Ready>
    void wait_for_room(std::unique_lock<std::mutex>& lock, const Ready& ready);
    // Wakes the writers waiting for room, to look again: the queue drained or closed.
    void wake_writers() const;

private:
    // The chunk `size` more bytes go into: the last one while they fit in k_chunk_bytes, else a new one.
    std::string& tail_for(std::size_t size);
    // Drops the first `count` queued bytes, and every chunk they empty.
    void drop(std::size_t count);
};

struct Connection;

// A request reaches its connection's output while the connection lasts: a connection that has gone
// took its output with it, as a closed one would refuse it.
class Request final : public ResidentRequest, public std::enable_shared_from_this<Request> {
public:
    Request(EventLoop& loop,
            std::weak_ptr<Connection> connection,
            std::uint16_t id,
            RequestEnvironment environment,
            std::size_t max_queued)
        : loop_(loop),
          connection_(std::move(connection)),
          environment_(std::move(environment)),
          max_queued_(max_queued),
          id_(id) {}

    const RequestEnvironment& environment() const override { return environment_; }
    void release_environment() override { environment_ = RequestEnvironment(); }
    const RequestStop& stop() const override { return stop_; }
    bool write(std::string_view bytes) override;
    bool gone() const override { return gone_.load(std::memory_order_acquire); }
    bool backed_up() override;
    void finish() override;
    void on_gone(std::function<void()> on_gone) override { on_gone_ = std::move(on_gone); }

    std::uint16_t id() const { return id_; }
    // Loop only, with `outbox` its connection's: marks the request ended for the front; true for
    // the first call. A request that had not finished is gone then: its stop is asked for and its
    // on_gone callback runs.
    bool end(Outbox& outbox);

private:
    // Queues a flush of the connection's output on the loop, unless one is queued. Outbox locked.
    void post_flush(Outbox& outbox);
    // True while the request may still write: not gone, not finished, its connection open. Outbox locked.
    bool writable(const Outbox& outbox) const { return !gone() && !finished_ && !outbox.closed; }
    // Ends the request as gone and closes its connection, for a client that stopped reading.
    // Outbox locked.
    void end_as_stopped_reader();

    EventLoop& loop_;
    std::weak_ptr<Connection> connection_;
    RequestEnvironment environment_;
    const std::size_t max_queued_;
    RequestStop stop_;
    std::function<void()> on_gone_;
    // Since when the unsent bytes have been over the bound, while `backed_up_` (outbox's mutex).
    std::chrono::steady_clock::time_point backed_up_since_;
    const std::uint16_t id_;
    std::atomic<bool> gone_{false};
    bool finished_ = false;   // outbox's mutex
    bool backed_up_ = false;  // outbox's mutex
    bool ended_ = false;      // loop only
};

// Timer ids count from 1: this one stands for none.
constexpr EventLoop::TimerId k_no_timer = 0;

struct Connection {
    Server* server = nullptr;
    Outbox outbox;
    std::shared_ptr<Request> request;
    // Only while part of a record has come: between records a reader holds nothing of its own.
    std::unique_ptr<fastcgi::RecordReader> reader;
    fastcgi::RequestAssembly assembly;
    EventLoop::TimerId deadline = k_no_timer;
    FileDescriptor socket;
    bool writable_wanted = false;
    bool close_after_flush = false;
    // The peer's own queries piled up unread past the bound: closed at the next flush.
    bool replies_past_bound = false;
    bool closed = false;
};

class Server {
public:
    Server(const ResidentOptions& options,
           EventLoop& loop,
           ResidentApplication& app,
           ListeningSocket listening,
           PeerFilter peers,
           std::size_t max_open_requests)
        : options_(options),
          loop_(loop),
          app_(app),
          listening_(std::move(listening)),
          peers_(std::move(peers)),
          max_open_requests_(max_open_requests),
          // Connections beside open requests: one per request, and as many again waiting to send one.
          max_connections_(2 * max_open_requests + 16) {}

    void start();
    void flush(const std::shared_ptr<Connection>& connection);
    void close(const std::shared_ptr<Connection>& connection);
    void request_finished(const std::shared_ptr<Connection>& connection, const std::shared_ptr<Request>& request);

private:
    enum class Ending { finished, aborted, stopping, closed };

    // The open connection on socket `fd`, or none.
    std::shared_ptr<Connection> connection_on(int fd) const;
    // Every open connection, each held for a step that may close it.
    std::vector<std::shared_ptr<Connection>> open_connections() const;
    void accept_ready();
    void pause_accepting(bool resume_by_timer);
    void resume_accepting();
    void on_event(const std::shared_ptr<Connection>& connection);
    void take_bytes(const std::shared_ptr<Connection>& connection, std::string_view input);
    void take_record(const std::shared_ptr<Connection>& connection, const fastcgi::Record& record);
    void abort_request(const std::shared_ptr<Connection>& connection, std::uint16_t request_id);
    void answer_get_values(const std::shared_ptr<Connection>& connection, std::string_view query);
    void refuse_role(const std::shared_ptr<Connection>& connection, const fastcgi::Record& record);
    void start_request(const std::shared_ptr<Connection>& connection);
    void end_request(const std::shared_ptr<Connection>& connection, Ending ending);
    void after_request(const std::shared_ptr<Connection>& connection, bool keep);
    void queue(const std::shared_ptr<Connection>& connection, const std::string& bytes);
    // Queues the server's own answer to one of the peer's records, unless the bytes not yet sent
    // already pass the bound: a peer that keeps asking and never reads is closed then.
    void queue_reply(const std::shared_ptr<Connection>& connection, const std::string& bytes);
    void set_deadline(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds limit);
    void clear_deadline(const std::shared_ptr<Connection>& connection);
    void begin_stop();
    void end_stop_when_quiet();

    const ResidentOptions& options_;
    EventLoop& loop_;
    ResidentApplication& app_;
    ListeningSocket listening_;
    PeerFilter peers_;
    const std::size_t max_open_requests_;
    const std::size_t max_connections_;
    // The open connections by socket: descriptors are numbered from 0 up, and a connection is
    // watched, and its deadline set, only while it is here, so a callback needs only the number.
    std::vector<std::shared_ptr<Connection>> connections_;
    std::size_t connection_count_ = 0;
    std::size_t open_requests_ = 0;
    bool accepting_ = false;
    bool stopping_ = false;
};

void Outbox::append(std::string_view bytes) {
    if (!bytes.empty()) {
        tail_for(bytes.size()).append(bytes);
        queued += bytes.size();
    }
}

void Outbox::append_stdout(std::uint16_t id, std::string_view bytes) {
    while (!bytes.empty()) {
        const std::string_view piece = bytes.substr(0, fastcgi::k_max_content_bytes);
        const std::size_t size = fastcgi::record_size(piece.size());
        fastcgi::append_record(tail_for(size), RecordType::stdout_stream, id, piece);
        queued += size;
        bytes.remove_prefix(piece.size());
    }
}

std::string& Outbox::tail_for(std::size_t size) {
    if (chunks.empty() || chunks.back().size() + size > k_chunk_bytes) {
        chunks.emplace_back().reserve(size);
    }
    return chunks.back();
}

bool Outbox::send_to(int socket) {
    while (queued > 0) {
        iovec parts[k_chunks_per_send];
        std::size_t count = 0;
        for (auto chunk = chunks.begin(); chunk != chunks.end() && count < k_chunks_per_send; ++chunk, ++count) {
            const std::size_t skip = count == 0 ? sent : 0;
            parts[count] = {chunk->data() + skip, chunk->size() - skip};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            drop(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n == 0 || errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }
    return true;
}

void Outbox::drop(std::size_t count) {
    queued -= count;
    while (count > 0) {
        const std::size_t left = chunks.front().size() - sent;
        if (count < left) {
            sent += count;
            return;
        }
        count -= left;
        chunks.pop_front();
        sent = 0;
    }
}

template <typename Ready>
void Outbox::wait_for_room(std::unique_lock<std::mutex>& lock, const Ready& ready) {
    if (!room) {
        room = std::make_unique<std::condition_variable>();
    }
    room->wait(lock, ready);
}

void Outbox::wake_writers() const {
    if (room) {
        room->notify_all();
    }
}

void Request::post_flush(Outbox& outbox) {
    if (!outbox.flush_posted) {
        outbox.flush_posted = true;
        loop_.post([connection = connection_] {
            if (const std::shared_ptr<Connection> open = connection.lock()) {
                open->server->flush(open);
            }
        });
    }
}

bool Request::backed_up() {
    const std::shared_ptr<Connection> connection = connection_.lock();
    if (!connection) {
        return false;
    }
    Outbox& outbox = connection->outbox;
    std::lock_guard<std::mutex> lock(outbox.mutex);
    if (!writable(outbox) || outbox.queued <= max_queued_) {
        backed_up_ = false;
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!backed_up_) {
        backed_up_ = true;
        backed_up_since_ = now;
    } else if (now - backed_up_since_ > k_backed_up_limit) {
        // The client took nothing that brought its output under the bound for this long: it
        // stopped reading, and the request goes as a failed CGI write ends a stream.
        end_as_stopped_reader();
    }
    return true;
}

void Request::end_as_stopped_reader() {
    gone_.store(true, std::memory_order_release);
    loop_.post([connection = connection_] {
        if (const std::shared_ptr<Connection> open = connection.lock()) {
            open->server->close(open);
        }
    });
}

bool Request::write(std::string_view bytes) {
    const std::shared_ptr<Connection> connection = connection_.lock();
    if (!connection) {
        return false;
    }
    Outbox& outbox = connection->outbox;
    std::unique_lock<std::mutex> lock(outbox.mutex);
    if (loop_.on_loop_thread()) {
        if (writable(outbox) && outbox.queued > max_queued_) {
            // The client stopped reading: the request goes as a failed write ends a CGI stream.
            end_as_stopped_reader();
        }
        if (!writable(outbox)) {
            return false;
        }
        outbox.append_stdout(id_, bytes);
        post_flush(outbox);
        return true;
    }
    // In pieces, each waiting for room, so the queue holds at most about the bound and one piece.
    const std::size_t piece_bytes = std::clamp<std::size_t>(max_queued_, 1, fastcgi::k_max_content_bytes);
    while (!bytes.empty()) {
        outbox.wait_for_room(lock, [&] { return !writable(outbox) || outbox.queued <= max_queued_; });
        if (!writable(outbox)) {
            return false;
        }
        const std::string_view piece = bytes.substr(0, piece_bytes);
        outbox.append_stdout(id_, piece);
        bytes.remove_prefix(piece.size());
        post_flush(outbox);
    }
    return writable(outbox);
}

void Request::finish() {
    const std::shared_ptr<Connection> connection = connection_.lock();
    if (!connection) {
        return;
    }
    std::lock_guard<std::mutex> lock(connection->outbox.mutex);
    if (finished_ || gone()) {
        return;
    }
    finished_ = true;
    // The end records are queued on the loop, which makes the connection ready for its next
    // request at the same step, so the web server never sees the end before a new one can come.
    loop_.post([connection = connection_, request = weak_from_this()] {
        const std::shared_ptr<Connection> open = connection.lock();
        const std::shared_ptr<Request> finished = request.lock();
        if (open && finished) {
            open->server->request_finished(open, finished);
        }
    });
}

bool Request::end(Outbox& outbox) {
    if (ended_) {
        return false;
    }
    ended_ = true;
    bool was_finished = false;
    {
        std::lock_guard<std::mutex> lock(outbox.mutex);
        was_finished = finished_;
        gone_.store(true, std::memory_order_release);
        outbox.wake_writers();
    }
    // Let go of the callback either way: it may hold this request.
    const std::function<void()> on_gone = std::exchange(on_gone_, nullptr);
    if (!was_finished) {
        stop_.request();
        if (on_gone) {
            on_gone();
        }
    }
    return true;
}

void Server::start() {
    loop_.watch(listening_.get(), [this] { accept_ready(); });
    accepting_ = true;
    loop_.watch(stop_wake_descriptor(), [this] { begin_stop(); });
    if (options_.stop != nullptr) {
        loop_.watch(options_.stop->descriptor(), [this] { begin_stop(); });
    }
    if (options_.on_listening) {
        options_.on_listening(listening_.description());
    }
}

std::shared_ptr<Connection> Server::connection_on(int fd) const {
    const auto at = static_cast<std::size_t>(fd);
    return fd >= 0 && at < connections_.size() ? connections_[at] : nullptr;
}

std::vector<std::shared_ptr<Connection>> Server::open_connections() const {
    std::vector<std::shared_ptr<Connection>> open;
    open.reserve(connection_count_);
    for (const std::shared_ptr<Connection>& connection : connections_) {
        if (connection) {
            open.push_back(connection);
        }
    }
    return open;
}

void Server::accept_ready() {
    for (int i = 0; i < k_accepts_per_wake && accepting_; ++i) {
        if (connection_count_ >= max_connections_) {
            pause_accepting(false);
            return;
        }
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        FileDescriptor socket(
            ::accept4(listening_.get(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket.is_open()) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                pause_accepting(true);
            }
            return;
        }
        if (listening_.is_tcp() && !peers_.allows(reinterpret_cast<const sockaddr*>(&peer))) {
            continue;  // closed at once: not a web server this process serves
        }
        const int fd = socket.get();
        auto connection = std::make_shared<Connection>();
        connection->server = this;
        connection->socket = std::move(socket);
        const auto at = static_cast<std::size_t>(fd);
        if (at >= connections_.size()) {
            connections_.resize(at + 1);
        }
        connections_[at] = connection;
        ++connection_count_;
        // Found by its number, so the callback fits in the function without a heap block of its own.
        loop_.watch(fd, [this, fd] {
            if (const std::shared_ptr<Connection> open = connection_on(fd)) {
                on_event(open);
            }
        });
        set_deadline(connection, options_.request_time_limit);
    }
}

void Server::pause_accepting(bool resume_by_timer) {
    accepting_ = false;
    loop_.unwatch(listening_.get());
    if (resume_by_timer) {
        loop_.add_timer(EventLoop::Clock::now() + k_accept_pause, [this] { resume_accepting(); });
    }
}

void Server::resume_accepting() {
    if (!accepting_ && !stopping_ && connection_count_ < max_connections_) {
        accepting_ = true;
        loop_.watch(listening_.get(), [this] { accept_ready(); });
    }
}

void Server::on_event(const std::shared_ptr<Connection>& connection) {
    if (connection->writable_wanted) {
        flush(connection);
    }
    char buffer[k_read_bytes];
    for (int i = 0; i < k_reads_per_wake && !connection->closed; ++i) {
        const ssize_t n = ::recv(connection->socket.get(), buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            close(connection);
            return;
        }
        // A connection that is closing reads only to see its peer go.
        if (!connection->close_after_flush) {
            take_bytes(connection, std::string_view(buffer, static_cast<std::size_t>(n)));
        }
    }
    flush(connection);
}

void Server::take_bytes(const std::shared_ptr<Connection>& connection, std::string_view input) {
    if (!connection->reader) {
        connection->reader = std::make_unique<fastcgi::RecordReader>();
    }
    while (!input.empty() && !connection->closed && !connection->close_after_flush) {
        fastcgi::ReadResult result = connection->reader->read(input);
        if (result.status == fastcgi::ReadStatus::malformed) {
            close(connection);
            return;
        }
        if (result.status == fastcgi::ReadStatus::record) {
            take_record(connection, result.record);
        }
    }
    // A reader between records is as a new one: an idle connection need not keep it.
    if (connection->reader->at_record_boundary()) {
        connection->reader.reset();
    }
}

void Server::take_record(const std::shared_ptr<Connection>& connection, const fastcgi::Record& record) {
    const bool began = connection->assembly.request_id().has_value();
    switch (connection->assembly.take(record)) {
    case fastcgi::RequestStep::more:
        if (!began && connection->assembly.request_id()) {
            set_deadline(connection, options_.request_time_limit);
        }
        return;
    case fastcgi::RequestStep::ready:
        start_request(connection);
        return;
    case fastcgi::RequestStep::aborted:
        abort_request(connection, record.request_id);
        return;
    case fastcgi::RequestStep::get_values:
        answer_get_values(connection, record.content);
        return;
    case fastcgi::RequestStep::unknown_type:
        queue_reply(connection, fastcgi::encode_unknown_type(record.type));
        return;
    case fastcgi::RequestStep::other_request:
        if (record.type == static_cast<std::uint8_t>(RecordType::begin_request)) {
            queue_reply(connection, fastcgi::encode_end_request(record.request_id, 0, ProtocolStatus::cant_mpx_conn));
        }
        return;
    case fastcgi::RequestStep::unknown_role:
        refuse_role(connection, record);
        return;
    case fastcgi::RequestStep::malformed:
        close(connection);
        return;
    }
}

void Server::abort_request(const std::shared_ptr<Connection>& connection, std::uint16_t request_id) {
    if (connection->request) {
        end_request(connection, Ending::aborted);
        return;
    }
    // Aborted while its records were still coming: it never started.
    queue_reply(connection, fastcgi::encode_end_request(request_id, 0, ProtocolStatus::request_complete));
    after_request(connection, connection->assembly.keep_conn());
}

void Server::answer_get_values(const std::shared_ptr<Connection>& connection, std::string_view query) {
    const auto most = static_cast<std::uint32_t>(std::min<std::size_t>(max_open_requests_, UINT32_MAX));
    const std::optional<std::string> answer = fastcgi::answer_get_values(query, {most, most, false});
    if (!answer) {
        close(connection);
        return;
    }
    queue_reply(connection, *answer);
}

void Server::refuse_role(const std::shared_ptr<Connection>& connection, const fastcgi::Record& record) {
    queue_reply(connection, fastcgi::encode_end_request(record.request_id, 0, ProtocolStatus::unknown_role));
    const std::optional<fastcgi::BeginRequest> begin = fastcgi::decode_begin_request(record.content);
    if (!begin || !begin->keep_conn) {
        connection->close_after_flush = true;
        set_deadline(connection, options_.request_time_limit);
    }
}

void Server::start_request(const std::shared_ptr<Connection>& connection) {
    clear_deadline(connection);
    std::vector<std::pair<std::string, std::string>> variables;
    variables.reserve(connection->assembly.params().size());
    for (const fastcgi::NameValue& pair : connection->assembly.params()) {
        variables.emplace_back(pair.name, pair.value);
    }
    auto request = std::make_shared<Request>(loop_, connection, *connection->assembly.request_id(),
                                             RequestEnvironment(variables), options_.max_queued_output);
    // The request holds its variables now; a stream may stay open for hours.
    connection->assembly.forget_params();
    connection->request = request;
    const bool overloaded = open_requests_ >= max_open_requests_;
    ++open_requests_;
    if (overloaded) {
        // Written as the programs write every refusal, so it reads as their own answer.
        const RequestScope scope(request->world());
        write_json_error("503 Service Unavailable", "too many open requests");
        request->finish();
        return;
    }
    app_.start(request);
}

void Server::request_finished(const std::shared_ptr<Connection>& connection, const std::shared_ptr<Request>& request) {
    if (connection->request == request && !connection->closed) {
        end_request(connection, Ending::finished);
        flush(connection);
    }
}

void Server::end_request(const std::shared_ptr<Connection>& connection, Ending ending) {
    const std::shared_ptr<Request> request = std::move(connection->request);
    connection->request = nullptr;
    if (!request || !request->end(connection->outbox)) {
        return;
    }
    --open_requests_;
    if (ending == Ending::closed) {
        return;
    }
    if (ending == Ending::finished) {
        queue(connection, fastcgi::encode_stream_end(RecordType::stdout_stream, request->id()));
    }
    queue(connection, fastcgi::encode_end_request(request->id(), 0, ProtocolStatus::request_complete));
    after_request(connection, ending != Ending::stopping && connection->assembly.keep_conn());
}

void Server::after_request(const std::shared_ptr<Connection>& connection, bool keep) {
    connection->assembly.reset();
    if (keep) {
        set_deadline(connection, options_.idle_time_limit);
    } else {
        connection->close_after_flush = true;
        set_deadline(connection, options_.request_time_limit);
    }
}

void Server::queue(const std::shared_ptr<Connection>& connection, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(connection->outbox.mutex);
    connection->outbox.append(bytes);
}

void Server::queue_reply(const std::shared_ptr<Connection>& connection, const std::string& bytes) {
    {
        std::lock_guard<std::mutex> lock(connection->outbox.mutex);
        if (connection->outbox.queued > options_.max_queued_output) {
            connection->replies_past_bound = true;
            return;
        }
    }
    queue(connection, bytes);
}

void Server::flush(const std::shared_ptr<Connection>& connection) {
    if (connection->closed) {
        return;
    }
    bool failed = false;
    std::size_t queued = 0;
    {
        Outbox& outbox = connection->outbox;
        std::lock_guard<std::mutex> lock(outbox.mutex);
        outbox.flush_posted = false;
        failed = !outbox.send_to(connection->socket.get());
        queued = outbox.queued;
        outbox.wake_writers();
    }
    if (failed || connection->replies_past_bound || (queued == 0 && connection->close_after_flush)) {
        close(connection);
        return;
    }
    if (connection->writable_wanted != (queued > 0)) {
        connection->writable_wanted = queued > 0;
        loop_.want_writable(connection->socket.get(), connection->writable_wanted);
    }
}

void Server::close(const std::shared_ptr<Connection>& connection) {
    if (connection->closed) {
        return;
    }
    connection->closed = true;
    const int fd = connection->socket.get();
    clear_deadline(connection);
    loop_.unwatch(fd);
    connection->socket.close();
    {
        std::lock_guard<std::mutex> lock(connection->outbox.mutex);
        connection->outbox.closed = true;
        connection->outbox.wake_writers();
    }
    end_request(connection, Ending::closed);
    connections_[static_cast<std::size_t>(fd)] = nullptr;
    --connection_count_;
    if (stopping_) {
        end_stop_when_quiet();
    } else {
        resume_accepting();
    }
}

void Server::set_deadline(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds limit) {
    clear_deadline(connection);
    // Cleared before the connection closes, so the number still finds it when the timer runs.
    connection->deadline = loop_.add_timer(EventLoop::Clock::now() + limit, [this, fd = connection->socket.get()] {
        if (const std::shared_ptr<Connection> open = connection_on(fd)) {
            open->deadline = k_no_timer;
            close(open);
        }
    });
}

void Server::clear_deadline(const std::shared_ptr<Connection>& connection) {
    if (connection->deadline != k_no_timer) {
        loop_.cancel_timer(connection->deadline);
        connection->deadline = k_no_timer;
    }
}

void Server::begin_stop() {
    // The stop's descriptors stay readable: one look is all it needs.
    loop_.unwatch(stop_wake_descriptor());
    if (options_.stop != nullptr) {
        loop_.unwatch(options_.stop->descriptor());
    }
    if (stopping_) {
        return;
    }
    stopping_ = true;
    if (accepting_) {
        loop_.unwatch(listening_.get());
        accepting_ = false;
    }
    listening_.close();
    for (const std::shared_ptr<Connection>& connection : open_connections()) {
        if (connection->request) {
            end_request(connection, Ending::stopping);
        }
        // What is queued still goes out; an idle connection closes at once.
        connection->close_after_flush = true;
        flush(connection);
    }
    loop_.add_timer(EventLoop::Clock::now() + k_stop_flush, [this] {
        for (const std::shared_ptr<Connection>& connection : open_connections()) {
            close(connection);
        }
        loop_.stop();
    });
    end_stop_when_quiet();
}

void Server::end_stop_when_quiet() {
    if (connection_count_ == 0) {
        loop_.stop();
    }
}

// Raises the soft descriptor limit to the hard one; the soft limit then.
std::size_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
}

// How the descriptor limit is shared out with `workers` pool threads at work.
struct DescriptorShares {
    // Open requests at most: the number wanted, or fewer when the limit would run out first.
    std::size_t open_requests;
    // What is left over, for the files that the streams' looks hold.
    std::size_t held_files;
};

DescriptorShares share_descriptors(std::size_t wanted, unsigned workers) {
    const std::size_t descriptors = raise_descriptor_limit();
    const std::size_t reserve = k_descriptor_reserve + std::size_t{workers} * k_descriptors_per_worker;
    const std::size_t allowed = descriptors > reserve ? descriptors - reserve : 1;
    const std::size_t open_requests = std::max<std::size_t>(1, std::min(wanted, allowed));
    return {open_requests, allowed > open_requests ? allowed - open_requests : 0};
}

}  // namespace

int serve_resident(const ResidentOptions& options, EventLoop& loop, WorkPool& pool, ResidentApplication& app) {
    std::string error;
    std::optional<PeerFilter> peers = PeerFilter::from_list(std::getenv("FCGI_WEB_SERVER_ADDRS"), error);
    std::optional<ListeningSocket> listening;
    if (peers) {
        listening = ListeningSocket::open(options.address, error);
    }
    if (!listening) {
        std::fprintf(stderr, "%s: %s\n", options.program.c_str(), error.c_str());
        return 1;
    }
    const DescriptorShares shares = share_descriptors(options.max_open_requests, pool.thread_limit());
    const std::size_t max_open_requests = shares.open_requests;
    set_held_file_budget(shares.held_files);
    std::fprintf(stderr, "%s: serving FastCGI on %s, up to %zu open requests%s\n", options.program.c_str(),
                 listening->description().c_str(), max_open_requests,
                 max_open_requests < options.max_open_requests ? " (as many as the descriptor limit allows)" : "");
    install_stop_handler();
    ignore_broken_pipe();
    {
        Server server(options, loop, app, std::move(*listening), std::move(*peers), max_open_requests);
        server.start();
        loop.run();
    }
    pool.drain(k_stop_drain);
    return 0;
}
