// The one event loop of a resident process: descriptors that became readable, timers, and tasks
// handed over from other threads, all run on the thread that runs the loop. Nothing run by the
// loop may block: work that may wait (a search, a child) runs on a WorkPool and posts its result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Callback = std::function<void()>;
    using TimerId = std::uint64_t;

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // watch, want_writable, unwatch, add_timer and cancel_timer: on the loop's thread (or before
    // run), since only post and stop are safe from other threads.

    // Calls `on_event` on the loop whenever `fd` is readable (or, with `writable`, writable too),
    // hung up or in error, until unwatch(fd). One watch per descriptor; watching it again
    // replaces the callback and the interest.
    void watch(int fd, Callback on_event, bool writable = false);
    // Changes whether the watch of `fd` also wakes when it is writable.
    void want_writable(int fd, bool writable);
    // Stops watching `fd`; its callback is not called again, even for an event already taken.
    void unwatch(int fd);

    // Calls `on_due` once on the loop at `at` or soon after; the id cancels it.
    TimerId add_timer(Clock::time_point at, Callback on_due);
    // Forgets a timer not yet run; nothing for one that ran or was cancelled.
    void cancel_timer(TimerId id);

    // From any thread: runs `task` on the loop soon, in the order posted. Tasks not run when the
    // loop stops are destroyed with the loop.
    void post(Callback task);
    // True on the thread inside run(); false on every other thread and outside run().
    bool on_loop_thread() const;

    // Runs until stop() is called; then returns once the callback in progress has returned. Once
    // stopped, a loop stays stopped: a later run() returns at once.
    void run();
    // From the loop's own callbacks or from any thread.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
