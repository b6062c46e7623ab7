#!/usr/bin/env bash
# Cost of a session-slots stream for an id that no session has, over one sessions directory of
# 300 sessions whose meta.json holds 256 KiB each (sparse, as a hostile writer would make them):
# every search of the stream would read them all, but a stream keeps what it read of each
# unchanged file, so after its first searches it reads only their status. CPU time is read from
# /proc/PID/schedstat (nanoseconds) over SECONDS once the stream is 10 s old.
#  - CPU time (user + system) as a share of one core: goal at most 2 %.
#   bench/session_slots_unknown_id_cost.sh [SECONDS]   (default 60; BUILD_DIR defaults to build)
# Exit status 1 when the goal is missed.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
case "$build" in /*) ;; *) build="$here/$build" ;; esac
program="$build/bin/session-slots"
seconds=${1:-60}
settle_seconds=10
goal_percent=2

work=$(mktemp -d "${TMPDIR:-/tmp}/kx-unknown-id-cost-XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; fi
  rm -rf "$work"
}
trap cleanup EXIT

sessions="$work/sessions"
for i in $(seq 0 299); do
  mkdir -p "$sessions/s$i"
  printf '{"cwd":"/elsewhere/s%s"}' "$i" > "$sessions/s$i/meta.json"
  truncate -s 262144 "$sessions/s$i/meta.json"
done

cd "$work"
env -i PATH=/usr/bin:/bin X_AUTHENTICATED=1 X_USER_PERMISSIONS=bot QUERY_STRING=id=unknown-id \
  KAELIX_TMUX_BIN=/bin/false KAELIX_SESSIONS_DIRS="$sessions" "$program" > "$work/stream.out" 2> "$work/stream.err" < /dev/null &
pid=$!

sleep "$settle_seconds"
if ! grep -q '^event: init' "$work/stream.out"; then
  echo "session-slots did not start the stream" >&2
  exit 1
fi
cpu_ns() { cut -d' ' -f1 "/proc/$1/schedstat"; }
cpu_before=$(cpu_ns "$pid")
started=$(date +%s.%N)
sleep "$seconds"
cpu_after=$(cpu_ns "$pid")
ended=$(date +%s.%N)
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=

percent=$(awk -v ns="$((cpu_after - cpu_before))" -v a="$started" -v b="$ended" 'BEGIN { printf "%.2f", ns / 1e9 / (b - a) * 100 }')
verdict=0
echo "session-slots stream for an unknown id over 300 meta.json files of 256 KiB, ${seconds} s after its first ${settle_seconds} s:"
echo "  CPU: ${percent} % of a core (goal <= ${goal_percent} %)"
if awk -v p="$percent" -v g="$goal_percent" 'BEGIN { exit !(p > g) }'; then echo "  CPU goal missed"; verdict=1; fi
if [ -s "$work/stream.err" ] || [ "$status" -ne 0 ]; then echo "  stderr output or non-zero exit"; verdict=1; fi
exit "$verdict"
