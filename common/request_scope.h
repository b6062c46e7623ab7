// The world of one request while its work runs on a thread: the variables it reads (its CGI
// environment), where its answer goes and its own stop. A CGI program has no scope: it reads the
// process's environment, writes to standard output and stops on a signal. A resident process
// serves many requests at once and opens a scope around each piece of one request's work, so the
// code below it reads and writes exactly as in a CGI run.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.h"

// A request's variables as NAME=value entries, in the order given.
class RequestEnvironment {
public:
    RequestEnvironment() = default;
    explicit RequestEnvironment(const std::vector<std::pair<std::string, std::string>>& variables);

    // The value of the first variable called `name`, empty ones included; nothing when none is.
    std::optional<std::string_view> value(std::string_view name) const;
    // Every entry as NAME=value.
    const std::vector<std::string>& entries() const { return entries_; }

private:
    std::vector<std::string> entries_;
};

// Where a request's answer goes.
class RequestOutput {
public:
    virtual ~RequestOutput() = default;
    // Queues or writes `bytes` whole; false when the client has gone or the request was ended.
    virtual bool write(std::string_view bytes) = 0;
    // True once the client has gone or the request was ended: nothing more reaches it.
    virtual bool gone() const = 0;
    // True while the client has not yet taken what it was given (more than the output's bound is
    // unsent): a writer that need not write now writes later. A client that stays so for too
    // long is ended. Never for an output that blocks its writer instead.
    virtual bool backed_up() { return false; }
};

// One request's stop: asked for once (an abort, a closed connection, the process stopping), seen
// by every later look, and a descriptor that becomes readable then, for waits on descriptors.
// The descriptor is made only for a request that waits on one (a child's), so a resident process
// holding thousands of open streams spends no descriptor, and no lock, on their stops.
class RequestStop {
public:
    RequestStop() = default;
    ~RequestStop();
    RequestStop(const RequestStop&) = delete;
    RequestStop& operator=(const RequestStop&) = delete;

    // Safe from any thread, any number of times.
    void request();
    bool requested() const { return requested_.load(std::memory_order_acquire); }
    // Readable once requested, made on the first call; -1 where no descriptor could be had (the
    // flag still counts). Safe from any thread.
    int descriptor() const;

private:
    struct WakePipe;

    std::atomic<bool> requested_{false};
    // Set once, by the first call of descriptor() whose pipe is taken; owned from then on.
    mutable std::atomic<WakePipe*> wake_{nullptr};
};

struct RequestWorld {
    const RequestEnvironment* environment = nullptr;
    RequestOutput* output = nullptr;
    const RequestStop* stop = nullptr;
};

// Makes `world` the current request of this thread until it goes, then restores the one before.
class RequestScope {
public:
    explicit RequestScope(const RequestWorld& world);
    // As above; a null `world` leaves the thread's current request as it is (for code that works
    // for a request or, in a CGI run, for the process itself).
    explicit RequestScope(const RequestWorld* world);
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

private:
    const RequestWorld* previous_;
    RequestWorld world_;
};

// The request this thread works for; nullptr outside every scope (a CGI run).
const RequestWorld* current_request();

// True while the current request's output is backed up (RequestOutput::backed_up); never outside
// every scope, where standard output blocks its writer until the reader takes the bytes.
bool output_backed_up();

// The variable `name` of the current request, or of the process outside every scope, as a
// NUL-ended text that may be empty; nullptr when it is unset. Inside a scope the process's own
// environment is never read.
const char* request_variable(const char* name);
