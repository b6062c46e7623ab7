// A bounded set of threads for the work a resident loop must not wait on: searches and children.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

class WorkPool {
public:
    // Starts up to `threads` threads (at least one), each as work arrives.
    explicit WorkPool(unsigned threads);
    // Drops the tasks not started and waits for those running.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // How many threads may run at once.
    unsigned thread_limit() const;
    // Runs `task` on a pool thread, after the tasks handed in before it once a thread is free.
    void submit(std::function<void()> task);
    // Drops the tasks not started (destroying them on this thread) and waits up to `timeout` for
    // those running; false when some still run then.
    bool drain(std::chrono::milliseconds timeout);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
