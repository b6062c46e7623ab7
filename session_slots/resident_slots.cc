#include "resident_slots.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "cgi_io.h"
#include "locate_context.h"
#include "resident_main.h"
#include "slot_stream.h"

namespace {

// The CGI request's own variables besides its headers (HTTP_*), the sign-in and the query's flag.
constexpr std::array<std::string_view, 31> k_request_variables = {
    "AUTH_TYPE",          "BOT_PASSWORD",   "CONTENT_LENGTH",  "CONTENT_TYPE",    "DOCUMENT_ROOT",   "DOCUMENT_URI",
    "GATEWAY_INTERFACE",  "HTTPS",          "KXQ_QS_IS_RAW",   "PATH_INFO",       "PATH_TRANSLATED", "QUERY_STRING",
    "REDIRECT_STATUS",    "REMOTE_ADDR",    "REMOTE_HOST",     "REMOTE_IDENT",    "REMOTE_PORT",     "REMOTE_USER",
    "REQUEST_METHOD",     "REQUEST_SCHEME", "REQUEST_URI",     "SCRIPT_FILENAME", "SCRIPT_NAME",     "SERVER_ADDR",
    "SERVER_NAME",        "SERVER_PORT",    "SERVER_PROTOCOL", "SERVER_SOFTWARE", "X_AUTHENTICATED", "X_USER_ID",
    "X_USER_PERMISSIONS",
};

// The name of a NAME=value entry.
std::string_view entry_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// What a feed's search reads of `request`: its variables without the per-request ones.
std::vector<std::pair<std::string, std::string>> shared_variables(const RequestEnvironment& request) {
    std::vector<std::pair<std::string, std::string>> shared;
    for (const std::string& entry : request.entries()) {
        const std::string_view name = entry_name(entry);
        if (!per_request_variable(name)) {
            shared.emplace_back(std::string(name), entry.substr(name.size() + 1));
        }
    }
    return shared;
}

// The hash of what the feed of a stream of `id` searches with: the id, then every shared
// variable in order.
std::size_t feed_hash(std::string_view id, const RequestEnvironment& shared) {
    std::size_t hash = std::hash<std::string_view>()(id);
    for (const std::string& entry : shared.entries()) {
        hash = hash * 31 + std::hash<std::string>()(entry);
    }
    return hash;
}

}  // namespace

bool per_request_variable(std::string_view name) {
    return name.starts_with("HTTP_") ||
           std::find(k_request_variables.begin(), k_request_variables.end(), name) != k_request_variables.end();
}

// One client of a feed: its request and its part of the stream. Its request's on_gone callback
// points at it, and goes with it.
struct ResidentClient {
    explicit ResidentClient(std::shared_ptr<ResidentRequest> answered)
        : request(std::move(answered)), world(request->world()), stream(&world) {}
    ~ResidentClient() { request->on_gone(nullptr); }
    ResidentClient(const ResidentClient&) = delete;
    ResidentClient& operator=(const ResidentClient&) = delete;

    std::shared_ptr<ResidentRequest> request;
    RequestWorld world;
    SlotStream stream;
};

// The feed of one session for the streams that share its settings: the SlotFeed, the locator
// context of its searches and the variables they read. Owned by the application while it has
// clients, and by each search on the pool while that runs.
class ResidentFeed : public StreamFront, public std::enable_shared_from_this<ResidentFeed> {
public:
    ResidentFeed(ResidentSlots& app,
                 std::shared_ptr<const RequestEnvironment> shared,
                 bool notifications,
                 std::string id)
        : app_(app), hub_(app.hub_), feed_(*hub_, notifications, std::move(id)), environment_(std::move(shared)) {
        locator_.read_settings_from(*environment_);
    }

    // Starts the first search; the clients open once it has answered.
    void begin() {
        // The waker runs with the hub's lock held, maybe on a pool thread: it holds no reference
        // to the feed, whose last one going there would end its watches under that lock. The
        // feed's watches go under that lock too, before turn_posted_, so the pointer is good
        // whenever the waker runs; the loop it posts to outlives every feed.
        feed_.wake_on_new_versions([feed = this, loop = &app_.loop_] {
            if (!feed->turn_posted_.exchange(true)) {
                loop->post([weak = feed->weak_from_this()] {
                    if (const std::shared_ptr<ResidentFeed> woken = weak.lock()) {
                        woken->turn_posted_.store(false);
                        woken->take_turn();
                    }
                });
            }
        });
        search_off_loop([](ResidentFeed& feed, std::optional<std::string> path) {
            feed.feed_.open(std::move(path));
            feed.opened_ = true;
            for (const std::unique_ptr<ResidentClient>& client : feed.clients_) {
                feed.open_client(*client);
            }
            feed.take_turn();
        });
    }

    // Adds the client of `request`; it opens at once when the first search has answered.
    void join(const std::shared_ptr<ResidentRequest>& request) {
        ResidentClient& client = *clients_.emplace_back(std::make_unique<ResidentClient>(request));
        // Two plain pointers, so the callback needs no heap block: the client lets go of it as it
        // goes, and its feed, which holds it, outlives it.
        request->on_gone([feed = this, gone = &client] {
            // The feed's own reference: the last client's leaving ends the feed.
            const std::shared_ptr<ResidentFeed> held = feed->shared_from_this();
            held->leave(*gone);
        });
        if (opened_) {
            open_client(client);
            take_turn();
        }
    }

    // True when a stream of `id` with the shared variables `shared` may join this feed.
    bool serves(std::string_view id, const std::shared_ptr<const RequestEnvironment>& shared) const {
        return !ended_ && feed_.id() == id && environment_ == shared;
    }

    void start_search(SlotFeed&) override {
        search_off_loop([](ResidentFeed& feed, std::optional<std::string> path) {
            feed.feed_.take_search_result(std::move(path));
            feed.take_turn();
        });
    }

private:
    using Answered = void (*)(ResidentFeed&, std::optional<std::string>);

    void open_client(ResidentClient& client) {
        client.stream.open(feed_.id());
        feed_.add(client.stream);
    }

    // Runs a search on the pool in the feed's scope, then `answered` on the loop unless the feed
    // has ended by then.
    void search_off_loop(Answered answered) {
        app_.pool_.submit([self = shared_from_this(), answered] {
            std::optional<std::string> path;
            {
                const RequestScope scope(RequestWorld{self->environment_.get(), nullptr, &self->stop_});
                path = self->feed_.search(self->locator_);
            }
            self->app_.loop_.post([self, path = std::move(path), answered]() mutable {
                if (!self->ended_) {
                    answered(*self, std::move(path));
                }
            });
        });
    }

    // One turn of the feed, then the timer of the next. Clients whose writes failed leave.
    void take_turn() {
        if (ended_ || !opened_) {
            return;
        }
        feed_.turn(*this);
        // Asked of the feed, whose clients the turn has just read: an idle turn reads no more.
        if (feed_.has_ended_clients()) {
            drop_clients_if([](const ResidentClient& client) { return client.stream.ended(); });
        }
        if (ended_) {
            return;
        }
        due_at_ = app_.turns_.add(feed_.next_turn(), ResidentSlots::DueFeed{this, weak_from_this()});
    }

    // The client's request has gone: the feed no longer writes to it.
    void leave(const ResidentClient& client) {
        drop_clients_if([&](const ResidentClient& kept) { return &kept == &client; });
    }

    // Drops the clients `drop` picks (a gone request, a failed write); a feed left without
    // clients ends.
    template <typename Pick>
    void drop_clients_if(const Pick& drop) {
        std::erase_if(clients_, [&](const std::unique_ptr<ResidentClient>& client) {
            if (!drop(*client)) {
                return false;
            }
            feed_.remove(client->stream);
            return true;
        });
        if (clients_.empty() && !ended_) {
            ended_ = true;
            stop_.request();
            app_.forget(*this);
        }
    }

    // What an idle turn reads comes first, next to the count of references that the turn takes.
    ResidentSlots& app_;
    // The step of the feed's next timed turn; an earlier step's place in the application's list
    // of due turns no longer counts.
    EventLoop::Clock::time_point due_at_;
    bool opened_ = false;
    bool ended_ = false;
    // A wake is on its way to the loop: later wakes before it runs add nothing. Goes after the
    // feed's watches, whose waker sets it.
    std::atomic<bool> turn_posted_{false};
    // Goes after the feed's watches.
    std::shared_ptr<WatchHub> hub_;
    SlotFeed feed_;
    std::vector<std::unique_ptr<ResidentClient>> clients_;
    // One copy for all the feeds that search with the same variables.
    std::shared_ptr<const RequestEnvironment> environment_;
    // Ends a search still running once the feed has ended.
    RequestStop stop_;
    LocateContext locator_;

    friend class ResidentSlots;
};

ResidentSlots::ResidentSlots(EventLoop& loop, WorkPool& pool)
    : loop_(loop),
      pool_(pool),
      // Before the turns, so a turn that would skip its search knows of a mount made since.
      turns_(
          loop,
          [hub = hub_.get()] { hub->look_at_mounts(); },
          [](EventLoop::Clock::time_point step, DueFeed& due) {
              const std::shared_ptr<ResidentFeed> feed = due.feed.lock();
              // A feed that asked for another step since, or took a woken turn, is not due here.
              if (feed && feed->due_at_ == step) {
                  feed->take_turn();
              }
          },
          // An idle turn costs mostly the wait for its feed's lines, which the count of references
          // just before the feed and its first members hold: asked for ahead, they come together.
          // A feed gone since is only asked for, never read.
          [](const DueFeed& due) {
              const auto at = reinterpret_cast<std::uintptr_t>(due.at);
              __builtin_prefetch(reinterpret_cast<const void*>(at - 16));
              __builtin_prefetch(reinterpret_cast<const void*>(at + 64));
              __builtin_prefetch(reinterpret_cast<const void*>(at + 128));
          }) {
    if (hub_->is_active()) {
        loop_.watch(hub_->descriptor(), [hub = hub_.get()] { hub->dispatch(); });
        // The loop hands out every notification as it comes: a follower need not read to answer.
        hub_->dispatched_by_loop();
    }
}

ResidentSlots::~ResidentSlots() {
    if (hub_->is_active()) {
        loop_.unwatch(hub_->descriptor());
    }
}

void ResidentSlots::start(const std::shared_ptr<ResidentRequest>& request) {
    std::string id;
    bool notifications = true;
    {
        const RequestScope scope(request->world());
        if (!check_access()) {
            request->finish();
            return;
        }
        id = read_session_id();
        if (!is_valid_session_id(id)) {
            write_json_error("400 Bad Request", "bad id");
            request->finish();
            return;
        }
        notifications = !poll_only_requested();
    }
    const std::shared_ptr<const RequestEnvironment> shared =
        shared_environment(RequestEnvironment(shared_variables(request->environment())));
    // The feed keeps what its searches read; the rest, the headers with it, is of no more use.
    request->release_environment();
    const std::size_t hash = feed_hash(id, *shared);
    std::shared_ptr<ResidentFeed> feed;
    for (auto [at, end] = feeds_.equal_range(hash); at != end && !feed; ++at) {
        if (at->second->serves(id, shared)) {
            feed = at->second;
        }
    }
    if (!feed) {
        feed = std::make_shared<ResidentFeed>(*this, shared, notifications, std::move(id));
        feeds_.emplace(hash, feed);
        feed->begin();
    }
    feed->join(request);
}

std::shared_ptr<const RequestEnvironment> ResidentSlots::shared_environment(RequestEnvironment variables) {
    const std::size_t hash = feed_hash("", variables);
    for (auto [at, end] = environments_.equal_range(hash); at != end; ++at) {
        std::shared_ptr<const RequestEnvironment> known = at->second.lock();
        if (known && known->entries() == variables.entries()) {
            return known;
        }
    }
    // Those of ended feeds go once they are as many as the ones kept at the last sweep.
    if (environments_.size() >= 2 * environments_kept_ + 16) {
        std::erase_if(environments_, [](const auto& entry) { return entry.second.expired(); });
        environments_kept_ = environments_.size();
    }
    auto made = std::make_shared<const RequestEnvironment>(std::move(variables));
    environments_.emplace(hash, made);
    return made;
}

void ResidentSlots::forget(const ResidentFeed& feed) {
    for (auto [at, end] = feeds_.equal_range(feed_hash(feed.feed_.id(), *feed.environment_)); at != end; ++at) {
        if (at->second.get() == &feed) {
            feeds_.erase(at);
            return;
        }
    }
}

namespace {

std::unique_ptr<ResidentApplication> make_slots_application(EventLoop& loop, WorkPool& pool) {
    return std::make_unique<ResidentSlots>(loop, pool);
}

}  // namespace

std::optional<int> run_resident_slots(int argc, const char* const* argv, const ProgramUsage& usage) {
    return run_resident(argc, argv, ResidentProgram{usage, make_slots_application, k_search_pool_threads});
}
