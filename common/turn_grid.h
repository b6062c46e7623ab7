// Timed turns of many entries on one loop, on a grid of 10 ms steps: the loop wakes once for all
// the entries due in one step, not once for each, so thousands of streams polling every 300 ms
// wake it some 100 times a second, and an entry's turn costs no timer of its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "event_loop.h"

template <typename Entry>
class TurnGrid {
public:
    using Clock = EventLoop::Clock;
    using Step = std::chrono::duration<std::int64_t, std::centi>;

    // Before each round of steps that have come, `on_round`; then `on_due` for each entry of
    // each step, in the order of the steps and, within one, of the asks.
    // `on_ahead`, when given, is called for the entry a few places ahead of each turn's, so the
    // memory that turn reads is on its way while the turns before it run.
    TurnGrid(EventLoop& loop,
             std::function<void()> on_round,
             std::function<void(Clock::time_point, Entry&)> on_due,
             std::function<void(const Entry&)> on_ahead = nullptr)
        : loop_(loop), on_round_(std::move(on_round)), on_due_(std::move(on_due)), on_ahead_(std::move(on_ahead)) {}
    ~TurnGrid() {
        if (timer_) {
            loop_.cancel_timer(*timer_);
        }
    }
    TurnGrid(const TurnGrid&) = delete;
    TurnGrid& operator=(const TurnGrid&) = delete;

    // The first step at or after `at`.
    static Clock::time_point step_at(Clock::time_point at) {
        return Clock::time_point(std::chrono::ceil<Step>(at.time_since_epoch()));
    }

    // Asks for a turn of `entry` at the first step at or after `at`; that step.
    Clock::time_point add(Clock::time_point at, Entry entry) {
        const Clock::time_point step = step_at(at);
        due_[step].push_back(std::move(entry));
        wake_by(step);
        return step;
    }

private:
    // The loop's timer at `step` unless it is due sooner.
    void wake_by(Clock::time_point step) {
        if (timer_ && timer_at_ <= step) {
            return;
        }
        if (timer_) {
            loop_.cancel_timer(*timer_);
        }
        timer_ = loop_.add_timer(step, [this] { take_due(); });
        timer_at_ = step;
    }

    void take_due() {
        timer_.reset();
        on_round_();
        // The steps that have come are taken out first: an entry that asks for a step that has
        // come too gets it at the loop's next round, so no entry can hold the loop.
        const Clock::time_point now = Clock::now();
        std::vector<typename decltype(due_)::node_type> steps;
        while (!due_.empty() && due_.begin()->first <= now) {
            steps.push_back(due_.extract(due_.begin()));
        }
        for (auto& step : steps) {
            std::vector<Entry>& entries = step.mapped();
            for (std::size_t at = 0; at < entries.size(); ++at) {
                if (on_ahead_ && at + k_ahead < entries.size()) {
                    on_ahead_(entries[at + k_ahead]);
                }
                on_due_(step.key(), entries[at]);
            }
        }
        // The earliest step still asked for, which the turns' own asks may not be.
        if (!due_.empty()) {
            wake_by(due_.begin()->first);
        }
    }

    // Far enough ahead for memory to answer while the turns before run, near enough that what
    // it brought is still there.
    static constexpr std::size_t k_ahead = 8;

    EventLoop& loop_;
    std::function<void()> on_round_;
    std::function<void(Clock::time_point, Entry&)> on_due_;
    std::function<void(const Entry&)> on_ahead_;
    std::map<Clock::time_point, std::vector<Entry>> due_;
    std::optional<EventLoop::TimerId> timer_;
    Clock::time_point timer_at_;
};
