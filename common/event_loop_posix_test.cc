#include "event_loop.h"

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"

namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

TEST(EventLoop, RunsTimersInTheOrderTheyAreDueAndNeverACancelledOne) {
    EventLoop loop;
    std::string order;
    const Clock::time_point now = Clock::now();
    loop.add_timer(now + 30ms, [&] { order += "c"; });
    const EventLoop::TimerId cancelled = loop.add_timer(now + 20ms, [&] { order += "x"; });
    loop.add_timer(now + 10ms, [&] { order += "a"; });
    // Due at the same time: in the order added.
    loop.add_timer(now + 15ms, [&] { order += "b"; });
    loop.add_timer(now + 15ms, [&] { order += "B"; });
    const EventLoop::TimerId cancelled_by_timer = loop.add_timer(now + 40ms, [&] { order += "y"; });
    loop.add_timer(now + 35ms, [&] {
        order += "d";
        loop.cancel_timer(cancelled_by_timer);
    });
    loop.add_timer(now + 50ms, [&] { loop.stop(); });
    loop.cancel_timer(cancelled);
    loop.cancel_timer(cancelled);  // a second cancel is nothing
    loop.run();
    EXPECT_EQ(order, "abBcd");
    EXPECT_GE(Clock::now() - now, 50ms);
}

TEST(EventLoop, RunsTasksPostedFromAnotherThreadOnItsOwnThreadInOrder) {
    EventLoop loop;
    std::vector<int> seen;
    bool all_on_loop = true;
    std::thread poster([&] {
        EXPECT_FALSE(loop.on_loop_thread());
        for (int i = 0; i < 1000; ++i) {
            loop.post([&, i] {
                seen.push_back(i);
                all_on_loop = all_on_loop && loop.on_loop_thread();
            });
        }
        loop.post([&] { loop.stop(); });
    });
    loop.run();
    poster.join();
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(seen[i], i);
    }
    EXPECT_TRUE(all_on_loop);
    EXPECT_FALSE(loop.on_loop_thread());
}

// Both pipes are readable before the loop waits, so both events come from one wait: the callback
// that runs first unwatches the other, whose event must then be dropped.
TEST(EventLoop, DropsAnEventAlreadyTakenForADescriptorUnwatchedInACallback) {
    EventLoop loop;
    auto first = make_wake_pipe();
    auto second = make_wake_pipe();
    ASSERT_TRUE(first && second);
    wake_pipe_signal(first->second);
    wake_pipe_signal(second->second);
    int calls = 0;
    const auto on_event = [&] {
        ++calls;
        loop.unwatch(first->first.get());
        loop.unwatch(second->first.get());
        loop.post([&] { loop.stop(); });
    };
    loop.watch(first->first.get(), on_event);
    loop.watch(second->first.get(), on_event);
    loop.run();
    EXPECT_EQ(calls, 1);
}

TEST(EventLoop, WakesForWritableOnlyWhileAsked) {
    EventLoop loop;
    auto pipe = make_wake_pipe();
    ASSERT_TRUE(pipe);
    int writable_calls = 0;
    loop.watch(
        pipe->second.get(),
        [&] {
            ++writable_calls;
            // Writable at once and level-triggered: without this it would wake on every round.
            loop.want_writable(pipe->second.get(), false);
            loop.add_timer(Clock::now() + 20ms, [&] { loop.stop(); });
        },
        true);
    loop.run();
    EXPECT_EQ(writable_calls, 1);
}

TEST(EventLoop, ReplacesTheCallbackOfADescriptorWatchedAgain) {
    EventLoop loop;
    auto pipe = make_wake_pipe();
    ASSERT_TRUE(pipe);
    wake_pipe_signal(pipe->second);
    std::string called;
    loop.watch(pipe->first.get(), [&] { called += "old"; });
    loop.watch(pipe->first.get(), [&] {
        called += "new";
        loop.unwatch(pipe->first.get());
        loop.stop();
    });
    loop.run();
    EXPECT_EQ(called, "new");
}

}  // namespace
