#include "resident_slots.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "cgi_io.h"
#include "locate_context.h"
#include "resident_main.h"
#include "slot_stream.h"

// One open stream: the request it answers, its own locator context, and the stream's state.
// Owned by the application while open, and by each search on the pool while that runs.
class ResidentStream : public StreamFront, public std::enable_shared_from_this<ResidentStream> {
public:
    ResidentStream(ResidentSlots& app, std::shared_ptr<ResidentRequest> request, bool notifications, std::string id)
        : app_(app), request_(std::move(request)), stream_(app.hub_, notifications, std::move(id)) {}

    // Starts the first search; the stream opens once it has answered.
    void begin() {
        std::weak_ptr<ResidentStream> weak = weak_from_this();
        stream_.wake_on_new_versions([weak, &loop = app_.loop_] {
            const std::shared_ptr<ResidentStream> stream = weak.lock();
            if (stream && !stream->turn_posted_.exchange(true)) {
                loop.post([weak] {
                    if (const std::shared_ptr<ResidentStream> woken = weak.lock()) {
                        woken->turn_posted_ = false;
                        woken->take_turn();
                    }
                });
            }
        });
        request_->on_gone([weak] {
            if (const std::shared_ptr<ResidentStream> stream = weak.lock()) {
                stream->end();
            }
        });
        search_off_loop(false, [](ResidentStream& stream, std::optional<std::string> path) {
            const RequestScope scope(stream.request_->world());
            stream.stream_.open(std::move(path));
            stream.take_turn();
        });
    }

    void start_search(SlotStream&, bool fresh) override {
        search_off_loop(fresh, [](ResidentStream& stream, std::optional<std::string> path) {
            stream.stream_.take_search_result(std::move(path));
            stream.take_turn();
        });
    }

    bool client_gone() override {
        app_.hub_.dispatch();
        return request_->gone();
    }

private:
    using Answered = void (*)(ResidentStream&, std::optional<std::string>);

    // Runs a search on the pool in the request's scope, then `answered` on the loop unless the
    // stream has ended by then.
    void search_off_loop(bool fresh, Answered answered) {
        app_.pool_.submit([self = shared_from_this(), fresh, answered] {
            std::optional<std::string> path;
            {
                const RequestScope scope(self->request_->world());
                path = self->stream_.search(self->locator_, fresh);
            }
            self->app_.loop_.post([self, path = std::move(path), answered]() mutable {
                if (!self->ended_) {
                    answered(*self, std::move(path));
                }
            });
        });
    }

    // One turn of the stream in the request's scope, then the timer of the next.
    void take_turn() {
        if (ended_) {
            return;
        }
        bool going_on = false;
        {
            const RequestScope scope(request_->world());
            going_on = stream_.turn(*this);
        }
        if (!going_on) {
            end();
            return;
        }
        app_.loop_.cancel_timer(timer_);
        std::weak_ptr<ResidentStream> weak = weak_from_this();
        timer_ = app_.loop_.add_timer(stream_.next_turn(), [weak] {
            if (const std::shared_ptr<ResidentStream> stream = weak.lock()) {
                stream->take_turn();
            }
        });
    }

    // The client has gone: nothing more is written, and the application lets the stream go.
    void end() {
        if (ended_) {
            return;
        }
        ended_ = true;
        app_.loop_.cancel_timer(timer_);
        app_.forget(*this);
    }

    ResidentSlots& app_;
    std::shared_ptr<ResidentRequest> request_;
    LocateContext locator_;
    SlotStream stream_;
    EventLoop::TimerId timer_ = 0;
    bool ended_ = false;
    // A wake is on its way to the loop: later wakes before it runs add nothing.
    std::atomic<bool> turn_posted_{false};
};

ResidentSlots::ResidentSlots(EventLoop& loop, WorkPool& pool) : loop_(loop), pool_(pool) {
    if (hub_.is_active()) {
        loop_.watch(hub_.descriptor(), [this] { hub_.dispatch(); });
    }
}

ResidentSlots::~ResidentSlots() {
    if (hub_.is_active()) {
        loop_.unwatch(hub_.descriptor());
    }
}

void ResidentSlots::start(const std::shared_ptr<ResidentRequest>& request) {
    std::shared_ptr<ResidentStream> stream;
    {
        const RequestScope scope(request->world());
        if (!check_access()) {
            request->finish();
            return;
        }
        std::string id = read_session_id();
        if (!is_valid_session_id(id)) {
            write_json_error("400 Bad Request", "bad id");
            request->finish();
            return;
        }
        stream = std::make_shared<ResidentStream>(*this, request, !poll_only_requested(), std::move(id));
    }
    streams_.emplace(stream.get(), stream);
    stream->begin();
}

void ResidentSlots::forget(ResidentStream& stream) {
    streams_.erase(&stream);
}

namespace {

std::unique_ptr<ResidentApplication> make_slots_application(EventLoop& loop, WorkPool& pool) {
    return std::make_unique<ResidentSlots>(loop, pool);
}

}  // namespace

std::optional<int> run_resident_slots(int argc, const char* const* argv, const ProgramUsage& usage) {
    return run_resident(argc, argv, ResidentProgram{usage, make_slots_application, k_search_pool_threads});
}
