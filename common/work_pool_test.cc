/*
 * Checks the thread limit and the drain by parking tasks at a gate, so the test decides when they
 * go on and needs no sleeps. Each change of the gate's counts wakes the test, whose own waits on
 * the gate give up after 10 seconds.
 */
#include "work_pool.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A gate the tasks wait at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;
    int passed = 0;
    std::set<std::thread::id> threads;

    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        threads.insert(std::this_thread::get_id());
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        --waiting;
        ++passed;
        changed.notify_all();
    }
    bool wait_waiting(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return waiting == count; });
    }
    bool wait_passed(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return passed == count; });
    }
    void open_now() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(WorkPool, RunsEveryTaskOnAtMostItsThreads) {
    // Declared before the pool, so it is destroyed only after the pool's destructor has joined the
    // threads that use it.
    Gate gate;
    WorkPool pool(3);
    for (int i = 0; i < 20; ++i) {
        pool.submit([&] { gate.pass(); });
    }
    // Three run at once and the others wait for a thread.
    ASSERT_TRUE(gate.wait_waiting(3));
    gate.open_now();
    EXPECT_TRUE(gate.wait_passed(20));
    EXPECT_EQ(gate.threads.size(), 3u);
}

TEST(WorkPool, DrainDropsTheWaitingTasksAndWaitsForTheRunningOnes) {
    Gate gate;
    WorkPool pool(1);
    pool.submit([&] { gate.pass(); });
    // Has two owners once the task is queued, this variable and the task's copy; a count back at
    // one shows that the task is gone.
    auto held = std::make_shared<int>(0);
    bool dropped_task_ran = false;
    pool.submit([&, held] { dropped_task_ran = true; });
    // The first task must have started before the drain, which would otherwise drop it as well and
    // return true at once.
    ASSERT_TRUE(gate.wait_waiting(1));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool.drain(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 50ms);
    // The waiting task was destroyed by the drain, on this thread.
    EXPECT_EQ(held.use_count(), 1);
    gate.open_now();
    EXPECT_TRUE(pool.drain(10s));
    EXPECT_FALSE(dropped_task_ran);
}

}  // namespace
