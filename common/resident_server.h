// The resident mode's FastCGI front: the listening socket, every connection, and one Responder
// request at a time per connection, each handed to the application with its parameters as its
// environment. Everything here runs on one EventLoop; an application keeps its waits off it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "event_loop.h"
#include "request_scope.h"
#include "work_pool.h"

// One FastCGI request as the application sees it: its environment, its output and its stop.
// Shared between the loop and the threads working for it; every member is safe from any thread
// unless it says otherwise.
class ResidentRequest : public RequestOutput {
public:
    ~ResidentRequest() override = default;

    virtual const RequestEnvironment& environment() const = 0;
    // Lets go of the environment's variables, which read as unset from then on, for an
    // application that keeps what it needs of them and holds the request open for long (a
    // stream). Only once nothing reads the environment any more.
    virtual void release_environment() = 0;
    virtual const RequestStop& stop() const = 0;
    // The environment, this request as the output and its stop, for a RequestScope.
    RequestWorld world() const { return {&environment(), const_cast<ResidentRequest*>(this), &stop()}; }

    // Queues `bytes` for the client as FCGI_STDOUT. The bound (max_queued_output) counts the
    // connection's bytes not yet sent before the write, so one write of any size goes into a queue
    // that drains. On the loop thread it never waits: a write while the queue is past the bound ends
    // the request as gone (its connection closes and on_gone runs from a later turn of the loop),
    // as a failed write ends a CGI stream. From another thread it queues `bytes` in pieces, each
    // waiting for the queue to be within the bound, until the request is gone. False once the
    // request is gone or finished.
    bool write(std::string_view bytes) override = 0;
    // True once the client has gone (the connection closed, FCGI_ABORT_REQUEST, the output bound
    // passed) or the process is stopping.
    bool gone() const override = 0;
    // Ends the answer: the end of FCGI_STDOUT and FCGI_END_REQUEST once the queued bytes are out.
    // Nothing after the first call, nor once gone (the front has ended the request itself then).
    virtual void finish() = 0;
    // Loop thread only: `on_gone` runs once on the loop when the request goes before it finished;
    // set at most once, in or right after ResidentApplication::start. An empty one lets go of it,
    // for an application that stops listening before the request goes.
    virtual void on_gone(std::function<void()> on_gone) = 0;
};

class ResidentApplication {
public:
    virtual ~ResidentApplication() = default;
    // On the loop thread, once a request's parameters and standard input are complete. The
    // application answers through `request` and calls finish() once the answer is complete.
    virtual void start(const std::shared_ptr<ResidentRequest>& request) = 0;
};

struct ResidentOptions {
    // The program's name, for the lines the server writes to standard error.
    std::string program;
    // --fastcgi ADDRESS: "unix:PATH" or "HOST:PORT" on a loopback address (resident_socket.h).
    // Without it the socket comes from systemd (LISTEN_FDS) or is descriptor 0.
    std::optional<std::string> address;
    // Open requests at most; one more is answered 503 with a JSON error. Lowered at start to what
    // the descriptor limit allows.
    std::size_t max_open_requests = 10000;
    // Bytes queued for one connection's peer at most (see ResidentRequest::write); a peer whose
    // own queries pile up past it unread is closed too.
    std::size_t max_queued_output = 1024 * 1024;
    // A peer must send a request's records within this time after it connected, after it began
    // the request, and read a closing connection's last output within it; else it is closed.
    std::chrono::milliseconds request_time_limit{10'000};
    // A kept connection (FCGI_KEEP_CONN) may wait this long between its requests; longer than the
    // web servers' own keep-alive of their FastCGI connections (nginx: 60 s), so they close first.
    std::chrono::milliseconds idle_time_limit{120'000};
    // A stop beside the process's signals, watched as they are; for a test that runs the server
    // on a thread of its own process.
    const RequestStop* stop = nullptr;
    // Called on the loop once the socket listens, with the address served (a TCP port 0 as the
    // port taken); for a test that waits until it can connect.
    std::function<void(const std::string& address)> on_listening;
};

// Serves FastCGI on the socket `options` name with `app` until SIGTERM, SIGINT or SIGHUP, then
// stops accepting, ends every open request with FCGI_END_REQUEST and drains `pool`, all within a
// second. `pool` runs the application's work and goes before `loop`. The process's exit status: 0
// after a stop, 1 when the socket or FCGI_WEB_SERVER_ADDRS cannot be had (said on standard error).
int serve_resident(const ResidentOptions& options, EventLoop& loop, WorkPool& pool, ResidentApplication& app);
