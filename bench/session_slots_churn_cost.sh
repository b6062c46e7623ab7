#!/usr/bin/env bash
# Cost of one session-slots stream while another account keeps a folder of its search busy: the
# session is found by direct lookup in a code-base folder of 100 checkouts, and a writer creates and
# removes names in another checkout's folder (one the search looks into) at RATE a second. Side by
# side on the same fixture: the same stream with KAELIX_SLOTS_POLL_ONLY=1, which follows nothing and
# relocates on every fifth poll. CPU time is read from /proc/PID/schedstat.
#  - goal: the stream costs at most what the poll-only stream costs plus 2 % of a core;
#  - the writer's rate alone and beside the streams, to show it is not slowed.
#   bench/session_slots_churn_cost.sh [SECONDS] [RATE]   (defaults 30 and 14000; BUILD_DIR defaults to build)
# Exit status 1 when the goal is missed.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
case "$build" in /*) ;; *) build="$here/$build" ;; esac
program="$build/bin/session-slots"
seconds=${1:-30}
rate=${2:-14000}
goal_percent=2

work=$(mktemp -d "${TMPDIR:-/tmp}/kx-churn-cost-XXXXXX")
pids=()
cleanup() {
  for running in "${pids[@]}"; do
    if kill -0 "$running" 2>/dev/null; then kill -KILL "$running"; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

for i in $(seq 0 99); do
  mkdir -p "$work/codebases/c$i/.kaelix/sessions"
done
target="$work/codebases/c50/.kaelix/sessions/churn-target"
mkdir -p "$target"
printf '{"cwd":"%s"}' "$work/codebases/c50" > "$target/meta.json"
printf '{"slots":[{"id":1,"state":"idle"}]}\n' > "$target/slots.json"
busy="$work/codebases/c10"

# writer SECONDS: creates and removes names in the busy folder at $rate a second for SECONDS;
# prints how many it made.
writer() {
  /usr/bin/python3 - "$busy" "$rate" "$1" <<'EOF'
import os, sys, time
folder, rate, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
start = time.monotonic()
done = 0
while time.monotonic() - start < seconds:
    due = int((time.monotonic() - start) * rate)
    while done < due:
        name = os.path.join(folder, "n%d" % (done % 64))
        os.mkdir(name)
        os.rmdir(name)
        done += 2
    time.sleep(0.005)
print(done)
EOF
}

# start_stream NAME SETTING...: a stream of churn-target, its process id appended to pids.
start_stream() {
  local name=$1
  shift
  env -i PATH=/usr/bin:/bin X_AUTHENTICATED=1 X_USER_PERMISSIONS=bot QUERY_STRING=id=churn-target \
    KAELIX_TMUX_BIN=/bin/false KAELIX_CODEBASES_DIR="$work/codebases" "$@" "$program" \
    > "$work/$name.out" 2> "$work/$name.err" < /dev/null &
  pids+=($!)
}

cpu_ns() { cut -d' ' -f1 "/proc/$1/schedstat"; }

alone=$(writer "$seconds")
cd "$work"
start_stream followed
start_stream poll_only KAELIX_SLOTS_POLL_ONLY=1
sleep 3
for name in followed poll_only; do
  if ! grep -q '^event: slots' "$work/$name.out"; then
    echo "session-slots ($name) did not stream the session" >&2
    exit 1
  fi
done
followed_before=$(cpu_ns "${pids[0]}")
poll_only_before=$(cpu_ns "${pids[1]}")
started=$(date +%s.%N)
beside=$(writer "$seconds")
ended=$(date +%s.%N)
followed_ns=$(( $(cpu_ns "${pids[0]}") - followed_before ))
poll_only_ns=$(( $(cpu_ns "${pids[1]}") - poll_only_before ))
kill -TERM "${pids[@]}"
wait "${pids[@]}" || true
pids=()

percent() { awk -v ns="$1" -v a="$started" -v b="$ended" 'BEGIN { printf "%.2f", ns / 1e9 * 100 / (b - a) }'; }
followed_percent=$(percent "$followed_ns")
poll_only_percent=$(percent "$poll_only_ns")
over=$(awk -v f="$followed_percent" -v p="$poll_only_percent" 'BEGIN { printf "%.2f", f - p }')
echo "session-slots beside a writer making and removing ${rate} names a second in a followed checkout folder, ${seconds} s:"
echo "  followed stream:  ${followed_percent} % of a core"
echo "  poll-only stream: ${poll_only_percent} % of a core"
echo "  over poll-only:   ${over} % of a core (goal <= ${goal_percent} %)"
echo "  writer alone: ${alone} names; beside the two streams: ${beside} names"
awk -v o="$over" -v g="$goal_percent" 'BEGIN { exit !(o <= g) }' || { echo "  goal missed"; exit 1; }
