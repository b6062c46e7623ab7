// session-slots in the resident mode: every request of the process a stream of its own, all
// driven by one loop and sharing one watch hub. Streams of one session that read the same
// settings share one feed: one search, one watch and one look at the file for all of them.
// Searches run on the work pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "explain_cli.h"
#include "file_watch.h"
#include "request_scope.h"
#include "resident_server.h"
#include "turn_grid.h"

// Threads of the work pool at most: searches that may wait at once on a tool (up to its 10 s).
inline constexpr unsigned k_search_pool_threads = 16;

// True for the variables that tell one request from another and that no search reads: the
// request's headers, the CGI request's own variables and the sign-in. A feed's search reads the
// others, so they decide which streams share it.
bool per_request_variable(std::string_view name);

class ResidentFeed;

class ResidentSlots : public ResidentApplication {
public:
    // Streams on `loop`, searching on `pool`; both must outlive the application.
    ResidentSlots(EventLoop& loop, WorkPool& pool);
    ~ResidentSlots() override;
    ResidentSlots(const ResidentSlots&) = delete;
    ResidentSlots& operator=(const ResidentSlots&) = delete;

    // The access gate, the id, then the stream, as the CGI program answers one request.
    void start(const std::shared_ptr<ResidentRequest>& request) override;

private:
    friend class ResidentFeed;
    void forget(const ResidentFeed& feed);
    // The one copy of `variables` that every feed searching with them shares.
    std::shared_ptr<const RequestEnvironment> shared_environment(RequestEnvironment variables);

    EventLoop& loop_;
    WorkPool& pool_;
    // The one notification descriptor of the process, shared by every feed's watches. Each feed
    // holds it too: one that a task not yet run still holds may outlive the application.
    std::shared_ptr<WatchHub> hub_ = std::make_shared<WatchHub>();
    // The open feeds by a hash of what their searches read: the id and the shared variables.
    std::unordered_multimap<std::size_t, std::shared_ptr<ResidentFeed>> feeds_;
    // The variables of the open feeds by their hash; those of ended feeds are swept in time.
    std::unordered_multimap<std::size_t, std::weak_ptr<const RequestEnvironment>> environments_;
    std::size_t environments_kept_ = 0;
    // A feed's timed turn: the feed, and where it lies, to be fetched from memory before its turn.
    struct DueFeed {
        const ResidentFeed* at;
        std::weak_ptr<ResidentFeed> feed;
    };
    TurnGrid<DueFeed> turns_;
};

// The exit status of session-slots' resident mode when its start asks for it (run_resident in
// common/resident_main.h); nothing otherwise, and always on Windows, which serves CGI only.
std::optional<int> run_resident_slots(int argc, const char* const* argv, const ProgramUsage& usage);
