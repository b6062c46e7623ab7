// session-slots in the resident mode: every request of the process a stream of its own, all
// driven by one loop and sharing one watch hub; searches run on the work pool.
#pragma once

#include <memory>
#include <optional>
#include <unordered_map>

#include "explain_cli.h"
#include "file_watch.h"
#include "resident_server.h"

// Threads of the work pool at most: searches that may wait at once on a tool (up to its 10 s).
inline constexpr unsigned k_search_pool_threads = 16;

// The exit status of session-slots' resident mode when its start asks for it (run_resident in
// common/resident_main.h); nothing otherwise, and always on Windows, which serves CGI only.
std::optional<int> run_resident_slots(int argc, const char* const* argv, const ProgramUsage& usage);

class ResidentStream;

class ResidentSlots : public ResidentApplication {
public:
    // Streams on `loop`, searching on `pool`; both must outlive the application.
    ResidentSlots(EventLoop& loop, WorkPool& pool);
    ~ResidentSlots() override;
    ResidentSlots(const ResidentSlots&) = delete;
    ResidentSlots& operator=(const ResidentSlots&) = delete;

    // The access gate, the id, then the stream, as the CGI program answers one request.
    void start(const std::shared_ptr<ResidentRequest>& request) override;

    // The streams open now.
    std::size_t open_streams() const { return streams_.size(); }

private:
    friend class ResidentStream;
    void forget(ResidentStream& stream);

    EventLoop& loop_;
    WorkPool& pool_;
    // The one notification descriptor of the process, shared by every stream's watches.
    WatchHub hub_;
    std::unordered_map<const ResidentStream*, std::shared_ptr<ResidentStream>> streams_;
};
