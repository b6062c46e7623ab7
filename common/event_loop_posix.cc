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

// One watch of a descriptor. The callback is shared so that a callback that unwatches its own
// descriptor does not destroy itself while it runs.
struct Watch {
    int fd = -1;
    std::shared_ptr<EventLoop::Callback> on_event;
};

}  // namespace

struct EventLoop::Impl {
    FileDescriptor epoll;
    FileDescriptor wake;
    std::atomic<std::thread::id> loop_thread;
    std::atomic<bool> stopping{false};

    // Each watch has a serial of its own, carried in its epoll event, so an event taken for a
    // descriptor that was unwatched (and maybe reused) in the same round finds no watch.
    std::uint64_t next_serial = 1;
    std::unordered_map<std::uint64_t, Watch> watches;
    std::unordered_map<int, std::uint64_t> serial_of_fd;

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

    void control(int op, int fd, bool writable, std::uint64_t serial) const {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | (writable ? EPOLLOUT : 0u);
        event.data.u64 = serial;
        ::epoll_ctl(epoll.get(), op, fd, &event);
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

    void dispatch(std::uint64_t serial) {
        const auto found = watches.find(serial);
        if (found == watches.end()) {
            return;
        }
        const std::shared_ptr<Callback> on_event = found->second.on_event;
        (*on_event)();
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
    // Serial 0 is the wake's, which no watch gets.
    impl_->control(EPOLL_CTL_ADD, impl_->wake.get(), false, 0);
}

EventLoop::~EventLoop() = default;

void EventLoop::watch(int fd, Callback on_event, bool writable) {
    const std::uint64_t serial = impl_->next_serial++;
    const auto known = impl_->serial_of_fd.find(fd);
    if (known != impl_->serial_of_fd.end()) {
        impl_->watches.erase(known->second);
        known->second = serial;
        impl_->control(EPOLL_CTL_MOD, fd, writable, serial);
    } else {
        impl_->serial_of_fd.emplace(fd, serial);
        impl_->control(EPOLL_CTL_ADD, fd, writable, serial);
    }
    impl_->watches.emplace(serial, Watch{fd, std::make_shared<Callback>(std::move(on_event))});
}

void EventLoop::want_writable(int fd, bool writable) {
    const auto known = impl_->serial_of_fd.find(fd);
    if (known != impl_->serial_of_fd.end()) {
        impl_->control(EPOLL_CTL_MOD, fd, writable, known->second);
    }
}

void EventLoop::unwatch(int fd) {
    const auto known = impl_->serial_of_fd.find(fd);
    if (known == impl_->serial_of_fd.end()) {
        return;
    }
    ::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    impl_->watches.erase(known->second);
    impl_->serial_of_fd.erase(known);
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
            if (events[i].data.u64 == 0) {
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
