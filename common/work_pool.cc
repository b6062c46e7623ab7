/*
 * Starts submitted tasks in order of arrival on threads that are created on demand and stay until
 * the pool is destroyed. One mutex guards the queue, the counts and the closing flag; submit wakes
 * workers through one condition variable, and workers report finished tasks to drain through the
 * other. Tasks run and are destroyed with the mutex released, so a long one does not hold up
 * submit.
 */
#include "work_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

struct WorkPool::Impl {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable work_done;
    std::deque<std::function<void()>> tasks;
    std::vector<std::thread> threads;
    unsigned max_threads = 1;
    // Threads inside the wait in serve. One that was notified but has not woken yet still counts,
    // so submit compares this with the queue length and not with zero.
    unsigned idle = 0;
    unsigned running = 0;
    bool closing = false;

    void serve() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            ++idle;
            work_ready.wait(lock, [&] { return closing || !tasks.empty(); });
            --idle;
            if (closing) {
                return;
            }
            std::function<void()> task = std::move(tasks.front());
            tasks.pop_front();
            ++running;
            lock.unlock();
            task();
            // Destroyed before the count drops, so a drain that saw it finish sees what it held released.
            task = nullptr;
            lock.lock();
            --running;
            work_done.notify_all();
        }
    }

    // The tasks not started, taken out so they are destroyed outside the lock.
    std::deque<std::function<void()>> take_waiting() {
        std::deque<std::function<void()>> waiting;
        waiting.swap(tasks);
        return waiting;
    }
};

WorkPool::WorkPool(unsigned threads) : impl_(std::make_unique<Impl>()) {
    impl_->max_threads = threads > 0 ? threads : 1;
}

unsigned WorkPool::thread_limit() const {
    return impl_->max_threads;
}

WorkPool::~WorkPool() {
    std::deque<std::function<void()>> waiting;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        waiting = impl_->take_waiting();
        // Set under the mutex, so no worker can test the flag, miss it and then sleep through the
        // notification below.
        impl_->closing = true;
    }
    waiting.clear();
    impl_->work_ready.notify_all();
    for (std::thread& thread : impl_->threads) {
        thread.join();
    }
}

void WorkPool::submit(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->tasks.push_back(std::move(task));
    // A thread is started only when every thread is busy, so a quiet process keeps few.
    if (impl_->idle < impl_->tasks.size() && impl_->threads.size() < impl_->max_threads) {
        // With one idle thread and two tasks queued, 1 < 2 starts a second thread; with one task
        // queued, 1 < 1 is false and the idle thread takes it.
        impl_->threads.emplace_back([impl = impl_.get()] { impl->serve(); });
    }
    impl_->work_ready.notify_one();
}

bool WorkPool::drain(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    std::deque<std::function<void()>> waiting = impl_->take_waiting();
    lock.unlock();
    waiting.clear();
    lock.lock();
    return impl_->work_done.wait_for(lock, timeout, [&] { return impl_->running == 0; });
}
