#!/usr/bin/env bash
# node-metrics against curl alone: how much the program adds to the curl call it makes.
#   bench/node_metrics_bench.sh            (BUILD_DIR=build by default; PAIRS_SMALL, PAIRS_LARGE)
# A loopback node (tests/servers/fixture_server.py) serves a body of 1 KB, then one of 10 MB.
# Each pair runs node-metrics with BOT_API_URL at the node, and the curl command it makes, run
# by itself with its output on /dev/null. Goals: 1.15 times curl alone for 1 KB, 1.2 for 10 MB.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-build}
case "$build_dir" in /*) ;; *) build_dir="$top/$build_dir" ;; esac
program="$build_dir/bin/node-metrics"
pairs_small=${PAIRS_SMALL:-200}
pairs_large=${PAIRS_LARGE:-40}
[ -x "$program" ] || { echo "node_metrics_bench: build node-metrics first ($program)" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

FIXTURE_DIR="$work" python3 "$top/tests/servers/fixture_server.py" >"$work/port" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.05
done
port=$(head -n 1 "$work/port")
[ -n "$port" ] || { echo "node_metrics_bench: the node did not start" >&2; exit 1; }
node="http://127.0.0.1:$port"

# Both sides see the same small environment; node-metrics also gets its CGI variables.
path_env=$(printf '{"PATH": "%s"}' "$PATH")
cgi_env=$(printf '{"PATH": "%s", "QUERY_STRING": "id=bench", "BOT_API_URL": "%s"}' "$PATH" "$node")
curl_command=(curl -q -s --http1.1 --proto =http,https --globoff --max-time 20 --url "$node/sglang_metrics?id=bench"
              -w '\nKXHTTPSTATUS:%{http_code}')

measure() {  # label pairs goal
  python3 "$top/bench/time_pairs.py" --label "$1" --pairs "$2" --goal "$3" \
    --env-a "$cgi_env" --env-b "$path_env" -- "$program" -- "${curl_command[@]}"
}

head -c 1024 /dev/zero | tr '\0' 'm' >"$work/metrics.body"
measure "1 KB body" "$pairs_small" 1.15
head -c 10000000 /dev/zero | tr '\0' 'm' >"$work/metrics.body"
measure "10 MB body" "$pairs_large" 1.2
