#include "turn_grid.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

// A turn that asks for a far step must not carry the nearer steps that others asked for along
// with it: each entry has its turn at its own step, before a plain timer due between them.
TEST(TurnGrid, EachStepIsTakenAtItsOwnTimeWhateverTheTurnsAskForNext) {
    EventLoop loop;
    std::string order;
    const Clock::time_point start = Clock::now();
    TurnGrid<char> grid(
        loop, [] {},
        [&](Clock::time_point step, char& entry) {
            EXPECT_GE(Clock::now(), step);
            order += entry;
            if (entry == 'a') {
                grid.add(step + 300ms, 'A');
            }
        });
    EXPECT_EQ(grid.add(start + 10ms, 'a'), TurnGrid<char>::step_at(start + 10ms));
    grid.add(start + 60ms, 'b');
    loop.add_timer(start + 150ms, [&] { order += '|'; });
    loop.add_timer(start + 400ms, [&] { loop.stop(); });
    loop.run();
    EXPECT_EQ(order, "ab|A");
}

// A turn that asks again for a step that has come gets it at the loop's next round, so no entry
// holds the loop: the loop's own timers run in between.
TEST(TurnGrid, ATurnAskingForAStepThatHasComeWaitsForTheNextRound) {
    EventLoop loop;
    std::string order;
    int rounds = 0;
    TurnGrid<char> grid(
        loop, [&] { ++rounds; },
        [&](Clock::time_point, char& entry) {
            order += entry;
            if (order.size() < 3) {
                grid.add(Clock::now() - 1s, entry);
            }
        });
    grid.add(Clock::now(), 'a');
    loop.add_timer(Clock::now() + 100ms, [&] { loop.stop(); });
    loop.run();
    EXPECT_EQ(order, "aaa");
    EXPECT_EQ(rounds, 3);
}

}  // namespace
