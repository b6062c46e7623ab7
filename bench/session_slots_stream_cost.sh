#!/usr/bin/env bash
# Cost of one idle session-slots stream: the session is found by direct lookup in a code-base
# folder of 100 checkouts and its slots.json does not change. CPU time is read from
# /proc/PID/schedstat (nanoseconds).
#  - memory no other process shares (Private_Clean + Private_Dirty of /proc/PID/smaps_rollup):
#    goal at most 1 MiB;
#  - CPU time (user + system) over SECONDS, extrapolated to one hour: goal at most 1.0 s.
# Beside it, on the same fixture and at the same time, run the same stream with a one-entry table
# (the cost of polling alone) and the previous release's program on the same code-base folder: the
# release BASELINE_REF (default v1.0.0; empty: none) is built from git into
# BASELINE_BUILD_DIR/<commit> (default <build folder>/baseline, kept for the next run).
#   bench/session_slots_stream_cost.sh [SECONDS]   (default 180; BUILD_DIR defaults to build; JOBS, the
#   parallel jobs of the release build, to the number of processors)
# Exit status 1 when a goal is missed.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
case "$build" in /*) ;; *) build="$here/$build" ;; esac
program="$build/bin/session-slots"
seconds=${1:-180}
memory_goal_kib=1024
cpu_goal_ms_per_hour=1000
baseline_ref=${BASELINE_REF-v1.0.0}
baseline_build=${BASELINE_BUILD_DIR:-$build/baseline}

work=$(mktemp -d "${TMPDIR:-/tmp}/kx-stream-cost-XXXXXX")
pid=
baseline_pid=
release_pid=
cleanup() {
  for running in $pid $baseline_pid $release_pid; do
    if kill -0 "$running" 2>/dev/null; then kill -KILL "$running"; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

# build_release REF: the session-slots program of REF, built from its own tree (git archive, so
# nothing of the checkout's state goes in) with this build's type; its path on standard output.
# The build's output goes to build.log beside it.
build_release() {
  local commit folder
  if ! commit=$(git -C "$here" rev-parse --verify --quiet "$1^{commit}"); then
    echo "no commit $1 to measure beside this build (BASELINE_REF)" >&2
    exit 1
  fi
  folder="$baseline_build/$commit"
  if [ ! -x "$folder/build/bin/session-slots" ]; then
    rm -rf "$folder"
    mkdir -p "$folder/source"
    git -C "$here" archive "$commit" | tar -x -C "$folder/source"
    local type
    type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
    if ! { cmake -S "$folder/source" -B "$folder/build" -DKX_BUILD_TESTS=OFF ${type:+-DCMAKE_BUILD_TYPE=$type} &&
      cmake --build "$folder/build" -j "${JOBS:-$(nproc)}" --target session-slots; } > "$folder/build.log" 2>&1; then
      tail -n 20 "$folder/build.log" >&2
      echo "cannot build session-slots of $1 (log: $folder/build.log)" >&2
      exit 1
    fi
  fi
  echo "$folder/build/bin/session-slots"
}

release_program=
if [ -n "$baseline_ref" ]; then
  release_program=$(build_release "$baseline_ref")
fi

for i in $(seq 0 99); do
  sessions="$work/codebases/c$i/.kaelix/sessions"
  mkdir -p "$sessions/other-$i"
  printf '{"cwd":"%s"}' "$work/codebases/c$i" > "$sessions/other-$i/meta.json"
done
target_root="$work/codebases/c50/.kaelix/sessions"
mkdir -p "$target_root/idle-target"
printf '{"cwd":"%s"}' "$work/codebases/c50" > "$target_root/idle-target/meta.json"
printf '{"slots":[{"id":1,"state":"idle"}]}\n' > "$target_root/idle-target/slots.json"

# start_stream NAME PROGRAM SETTING...: a stream of idle-target, output in NAME.out and NAME.err;
# its process id in $started_pid.
start_stream() {
  local name=$1 stream_program=$2
  shift 2
  env -i PATH=/usr/bin:/bin X_AUTHENTICATED=1 X_USER_PERMISSIONS=bot QUERY_STRING=id=idle-target \
    KAELIX_TMUX_BIN=/bin/false "$@" "$stream_program" > "$work/$name.out" 2> "$work/$name.err" < /dev/null &
  started_pid=$!
}

cd "$work"
start_stream measured "$program" KAELIX_CODEBASES_DIR="$work/codebases"
pid=$started_pid
# The same stream with a one-entry table, for comparison: the cost of polling alone.
start_stream baseline "$program" KAELIX_SESSIONS_DIRS="$target_root"
baseline_pid=$started_pid
streams=(measured baseline)
if [ -n "$release_program" ]; then
  start_stream release "$release_program" KAELIX_CODEBASES_DIR="$work/codebases"
  release_pid=$started_pid
  streams+=(release)
fi

sleep 3
for name in "${streams[@]}"; do
  if ! grep -q '^event: slots' "$work/$name.out"; then
    echo "session-slots ($name) did not stream the session" >&2
    exit 1
  fi
done

# CPU time in nanoseconds, user and system (first field of schedstat).
cpu_ns() { cut -d' ' -f1 "/proc/$1/schedstat"; }
private_kib() { awk '/^Private_(Clean|Dirty):/ { sum += $2 } END { print sum }' "/proc/$1/smaps_rollup"; }

cpu_before=$(cpu_ns "$pid")
baseline_before=$(cpu_ns "$baseline_pid")
release_before=${release_pid:+$(cpu_ns "$release_pid")}
started=$(date +%s.%N)
sleep "$seconds"
cpu_after=$(cpu_ns "$pid")
baseline_after=$(cpu_ns "$baseline_pid")
release_after=${release_pid:+$(cpu_ns "$release_pid")}
ended=$(date +%s.%N)
memory_kib=$(private_kib "$pid")
release_memory_kib=${release_pid:+$(private_kib "$release_pid")}

kill -TERM "$pid" "$baseline_pid" $release_pid
status=0
wait "$pid" || status=$?
wait "$baseline_pid" || true
if [ -n "$release_pid" ]; then wait "$release_pid" || true; fi
pid=
baseline_pid=
release_pid=

per_hour_ms() {
  awk -v ns="$1" -v a="$started" -v b="$ended" 'BEGIN { printf "%.0f", ns / 1e6 * 3600 / (b - a) }'
}
cpu_ms_per_hour=$(per_hour_ms "$((cpu_after - cpu_before))")
baseline_ms_per_hour=$(per_hour_ms "$((baseline_after - baseline_before))")
pings=$(grep -c '^: ping' "$work/measured.out" || true)

verdict=0
echo "session-slots idle stream over ${seconds} s ($pings pings, exit status $status after SIGTERM):"
echo "  unshared memory: ${memory_kib} KiB (goal <= ${memory_goal_kib} KiB)"
echo "  CPU per hour:    ${cpu_ms_per_hour} ms (goal <= ${cpu_goal_ms_per_hour} ms;" \
  "the same stream with a one-entry table: ${baseline_ms_per_hour} ms)"
if [ -n "$release_program" ]; then
  release_ms_per_hour=$(per_hour_ms "$((release_after - release_before))")
  echo "  previous release ($baseline_ref, $(git -C "$here" rev-parse --short "$baseline_ref^{commit}")), side by side:" \
    "CPU per hour ${release_ms_per_hour} ms, unshared memory ${release_memory_kib} KiB"
fi
if [ "$memory_kib" -gt "$memory_goal_kib" ]; then echo "  memory goal missed"; verdict=1; fi
if [ "$cpu_ms_per_hour" -gt "$cpu_goal_ms_per_hour" ]; then echo "  CPU goal missed"; verdict=1; fi
if [ -s "$work/measured.err" ] || [ "$status" -ne 0 ]; then echo "  stderr output or non-zero exit"; verdict=1; fi
exit "$verdict"
