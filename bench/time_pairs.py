#!/usr/bin/env python3
"""Times two commands pair by pair and compares their median wall times.

  time_pairs.py --label L --pairs N --goal G --env-a JSON --env-b JSON -- A... -- B...

Each pair runs A and B once each, in alternating order (so neither side always runs first),
with standard input and output on /dev/null and the given environment (a JSON object), after
a few warm-up runs of each. Every run is started with posix_spawnp and waited for; its wall
time is measured with a monotonic clock. Prints the medians, the ratio of the medians and the
median of the per-pair ratios, and whether the ratio of the medians is within the goal.
Exit status 1 when a run fails, else 0 (a missed goal is reported, not an error).
"""
import argparse
import json
import os
import statistics
import sys
import time

WARM_UP_RUNS = 5


def run_once(argv, env):
    """Wall time of one run in seconds."""
    devnull = os.open(os.devnull, os.O_RDWR)
    try:
        actions = [(os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1)]
        start = time.perf_counter_ns()
        pid = os.posix_spawnp(argv[0], argv, env, file_actions=actions)
        _, status = os.waitpid(pid, 0)
        elapsed = (time.perf_counter_ns() - start) / 1e9
    finally:
        os.close(devnull)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("time_pairs: %s ended with status %d" % (argv[0], os.waitstatus_to_exitcode(status)))
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--label", required=True)
    parser.add_argument("--pairs", type=int, required=True)
    parser.add_argument("--goal", type=float, required=True)
    parser.add_argument("--env-a", required=True)
    parser.add_argument("--env-b", required=True)
    parser.add_argument("commands", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    words = args.commands
    if words[:1] != ["--"] or words[1:].count("--") != 1:
        parser.error("give the two commands as -- A... -- B...")
    split = words.index("--", 1)
    command_a, command_b = words[1:split], words[split + 1:]
    env_a, env_b = json.loads(args.env_a), json.loads(args.env_b)

    for _ in range(WARM_UP_RUNS):
        run_once(command_a, env_a)
        run_once(command_b, env_b)
    times_a, times_b = [], []
    for pair in range(args.pairs):
        if pair % 2 == 0:
            times_a.append(run_once(command_a, env_a))
            times_b.append(run_once(command_b, env_b))
        else:
            times_b.append(run_once(command_b, env_b))
            times_a.append(run_once(command_a, env_a))

    median_a, median_b = statistics.median(times_a), statistics.median(times_b)
    ratio = median_a / median_b
    pair_ratio = statistics.median(a / b for a, b in zip(times_a, times_b))
    verdict = "within" if ratio <= args.goal else "MISSES"
    print("%s: %d pairs; node-metrics median %.2f ms, curl alone median %.2f ms; "
          "ratio of medians %.3f, median pair ratio %.3f; %s the goal %.2f; "
          "node-metrics min %.2f max %.2f ms, curl alone min %.2f max %.2f ms"
          % (args.label, args.pairs, median_a * 1e3, median_b * 1e3, ratio, pair_ratio, verdict, args.goal,
             min(times_a) * 1e3, max(times_a) * 1e3, min(times_b) * 1e3, max(times_b) * 1e3))


if __name__ == "__main__":
    main()
