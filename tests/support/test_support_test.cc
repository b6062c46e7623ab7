// The test helpers' own promises that the suites build on.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::ScopedTempDir;

// Starts 24 runs of one fake tool from parallel threads, then checks that each exited with 0 and
// that the numbered records hold 24 different arguments.
TEST(FakeTool, RunsStartedTogetherEachClaimTheirOwnNumber) {
    constexpr int k_runs = 24;
    ScopedTempDir dir;
    const std::string tool = test_support::write_fake_tool(dir.path(), "tool", "");
    // Each thread writes only its own element, so no lock is needed; -1 marks a run that stored no
    // status.
    std::vector<int> exit_statuses(k_runs, -1);
    {
        std::vector<std::jthread> starters;
        for (int i = 0; i < k_runs; ++i) {
            starters.emplace_back([&, i] {
                exit_statuses[i] =
                    test_support::run_program(tool, {std::to_string(i)}, {}, dir.path(), 60s).exit_status;
            });
        }
    }
    // The jthreads were joined as their block closed, so every status is in.
    EXPECT_EQ(exit_statuses, std::vector<int>(k_runs, 0));
    ASSERT_EQ(test_support::fake_tool_runs(dir.path(), "tool"), k_runs);
    // Numbers 0 to k_runs - 1, each holding the arguments of a different run.
    std::set<std::string> runs_recorded;
    for (int n = 0; n < k_runs; ++n) {
        const std::vector<std::string> argv = test_support::fake_tool_argv(dir.path(), "tool", n);
        ASSERT_EQ(argv.size(), 1u) << "run number " << n;
        runs_recorded.insert(argv[0]);
    }
    // A set drops repeats, so a doubled record would leave fewer than 24.
    EXPECT_EQ(runs_recorded.size(), static_cast<std::size_t>(k_runs));
}

}  // namespace
