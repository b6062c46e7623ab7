#include "event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform.h"

namespace {

// Events taken from the kernel at one wait; more wait for the next round.
constexpr int k_events_per_wait = 64;

// The epoll data of the loop's own wake; every watch's is above it.
constexpr std::uint64_t k_wake_data = 0;

// One watch of a descriptor, found by the descriptor. Its serial, carried in its epoll events
// with the descriptor, tells an event taken for a descriptor that was unwatched (and maybe reused)
// in the same round: it finds a serial of another watch, or none (0).
struct Watch {
    std::uint32_t serial = 0;
    EventLoop::Callback on_event;
};

std::uint64_t event_data(int fd, std::uint32_t serial) {
    return (static_cast<std::uint64_t>(serial) << 32) | static_cast<std::uint32_t>(fd);
}

}  // namespace

struct EventLoop::Impl {
    FileDescriptor epoll;
    FileDescriptor wake;
    std::atomic<std::thread::id> loop_thread;
    std::atomic<bool> stopping{false};

    std::uint32_t next_serial = 1;
    // By descriptor: a resident process watches thousands, numbered from 0 up.
    std::vector<Watch> watches;

    TimerId next_timer = 1;
    std::map<std::pair<Clock::time_point, TimerId>, Callback> timers;
    std::unordered_map<TimerId, Clock::time_point> timer_due;

    std::mutex posted_mutex;
    std::vector<Callback> posted;

    void signal_wake() const {
        const std::uint64_t one = 1;
        const ssize_t ignored = ::write(wake.get(), &one, sizeof one);
        static_cast<void>(ignored);
    }

    void control(int op, int fd, bool writable, std::uint64_t data) const {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | (writable ? EPOLLOUT : 0u);
        event.data.u64 = data;
        ::epoll_ctl(epoll.get(), op, fd, &event);
    }

    Watch* watch_of(int fd) {
        const auto at = static_cast<std::size_t>(fd);
        return fd >= 0 && at < watches.size() && watches[at].serial != 0 ? &watches[at] : nullptr;
    }

    std::uint32_t take_serial() {
        const std::uint32_t serial = next_serial++;
        if (next_serial == 0) {
            next_serial = 1;
        }
        return serial;
    }

    // Milliseconds until the first timer is due (rounded up, so a wait never ends early); -1 without timers.
    int wait_ms() const {
        if (timers.empty()) {
            return -1;
        }
        const auto left = timers.begin()->first.first - Clock::now();
        if (left <= Clock::duration::zero()) {
            return 0;
        }
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms > 60'000 ? 60'000 : static_cast<int>(ms);
    }

    void dispatch(std::uint64_t data) {
        const int fd = static_cast<int>(data & 0xffff'ffffu);
        const auto serial = static_cast<std::uint32_t>(data >> 32);
        Watch* watch = watch_of(fd);
        if (watch == nullptr || watch->serial != serial) {
            return;
        }
        // Held here while it runs, so a callback that unwatches its own descriptor, or watches it
        // anew, does not destroy itself; given back unless it did.
        Callback running = std::move(watch->on_event);
        running();
        watch = watch_of(fd);
        if (watch != nullptr && watch->serial == serial) {
            watch->on_event = std::move(running);
        }
    }

    void run_due_timers() {
        const Clock::time_point now = Clock::now();
        // One at a time, so a timer that cancels a later one is obeyed.
        while (!timers.empty() && timers.begin()->first.first <= now && !stopping.load()) {
            auto first = timers.begin();
            Callback on_due = std::move(first->second);
            timer_due.erase(first->first.second);
            timers.erase(first);
            on_due();
        }
    }

    void run_posted() {
        std::uint64_t count = 0;
        const ssize_t ignored = ::read(wake.get(), &count, sizeof count);
        static_cast<void>(ignored);
        std::vector<Callback> tasks;
        {
            std::lock_guard<std::mutex> lock(posted_mutex);
            tasks.swap(posted);
        }
        for (Callback& task : tasks) {
            task();
        }
    }
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {
    impl_->epoll = FileDescriptor(::epoll_create1(EPOLL_CLOEXEC));
    impl_->wake = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    impl_->control(EPOLL_CTL_ADD, impl_->wake.get(), false, k_wake_data);
}

EventLoop::~EventLoop() = default;

void EventLoop::watch(int fd, Callback on_event, bool writable) {
    const std::uint32_t serial = impl_->take_serial();
    const bool known = impl_->watch_of(fd) != nullptr;
    const auto at = static_cast<std::size_t>(fd);
    if (at >= impl_->watches.size()) {
        impl_->watches.resize(at + 1);
    }
    impl_->watches[at] = Watch{serial, std::move(on_event)};
    impl_->control(known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, writable, event_data(fd, serial));
}

void EventLoop::want_writable(int fd, bool writable) {
    if (const Watch* watch = impl_->watch_of(fd)) {
        impl_->control(EPOLL_CTL_MOD, fd, writable, event_data(fd, watch->serial));
    }
}

void EventLoop::unwatch(int fd) {
    Watch* watch = impl_->watch_of(fd);
    if (watch == nullptr) {
        return;
    }
    ::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    *watch = Watch();
}

EventLoop::TimerId EventLoop::add_timer(Clock::time_point at, Callback on_due) {
    const TimerId id = impl_->next_timer++;
    impl_->timers.emplace(std::make_pair(at, id), std::move(on_due));
    impl_->timer_due.emplace(id, at);
    return id;
}

void EventLoop::cancel_timer(TimerId id) {
    const auto due = impl_->timer_due.find(id);
    if (due == impl_->timer_due.end()) {
        return;
    }
    impl_->timers.erase(std::make_pair(due->second, id));
    impl_->timer_due.erase(due);
}

void EventLoop::post(Callback task) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(impl_->posted_mutex);
        first = impl_->posted.empty();
        impl_->posted.push_back(std::move(task));
    }
    // Tasks already waiting have woken the loop.
    if (first) {
        impl_->signal_wake();
    }
}

bool EventLoop::on_loop_thread() const {
    return std::this_thread::get_id() == impl_->loop_thread.load();
}

void EventLoop::run() {
    impl_->loop_thread = std::this_thread::get_id();
    epoll_event events[k_events_per_wait];
    while (!impl_->stopping.load()) {
        const int count = ::epoll_wait(impl_->epoll.get(), events, k_events_per_wait, impl_->wait_ms());
        if (count < 0 && errno != EINTR) {
            break;
        }
        bool woken = false;
        for (int i = 0; i < count && !impl_->stopping.load(); ++i) {
            if (events[i].data.u64 == k_wake_data) {
                woken = true;
            } else {
                impl_->dispatch(events[i].data.u64);
            }
        }
        impl_->run_due_timers();
        if (woken && !impl_->stopping.load()) {
            impl_->run_posted();
        }
    }
    impl_->loop_thread = std::thread::id();
}

void EventLoop::stop() {
    impl_->stopping.store(true);
    impl_->signal_wake();
}
