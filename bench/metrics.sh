#!/usr/bin/env bash
# The processor time of one metrics collection of the Windows build under
# Wine: the loopback build (no public-address service) runs against the fake
# server twice for the same time, once with the metrics interval at 10 s (the
# report and the metrics-log loop each collect every 10 s) and once at an hour
# (one collection of the log loop at start); the difference over the number of
# extra collections is the cost of one, counting the agent's wineserver too.
# The native figures come from
# build/native/bench/metrics_bench; the idle agent's share from bench/idle.sh.
#
#   bench/metrics.sh [seconds]     (120 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
exe=build/windows/kestrum-agent-loopback.exe
prefix=build/native/wineprefix
[ -f "$exe" ] || { echo "metrics: build the windows preset first" >&2; exit 1; }
[ -d "$prefix" ] || { echo "metrics: run the wine.prefix test first" >&2; exit 1; }
cmake --build --preset native -j3 --target kestrum-fake-server >/dev/null

bench_name=metrics
. bench/fake_server.sh

start_fake_server

# utime + stime of the agent and of its prefix's wineserver, which serves
# much of what a Windows call does under Wine, in clock ticks. A 64-bit Wine
# runs the server as wineserver64.
prefix_server() {
  for pid in $(pgrep -x 'wineserver(64)?'); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$PWD/$prefix" && { echo "$pid"; return; }
  done
}
cpu_ticks() {
  local total
  total=$(awk '{ print $14 + $15 }' "/proc/$agent_pid/stat")
  local server
  server=$(prefix_server)
  [ -n "$server" ] && total=$((total + $(awk '{ print $14 + $15 }' "/proc/$server/stat")))
  echo "$total"
}

# Prints the agent's processor time in seconds over the window.
run_window() {
  local interval=$1
  printf '[server]\nurl = "%s"\napi_key = "bench"\n[metrics]\ninterval_seconds = %s\n' "$(cat "$work/url")" "$interval" \
    >"$work/agent.toml"
  : >"$work/server.log"
  WINEPREFIX="$PWD/$prefix" WINEDEBUG=-all NO_COLOR=1 wine "$exe" -c "$(winepath -w "$work/agent.toml" 2>/dev/null)" run \
    >"$work/agent-$interval.log" 2>&1 &
  agent_pid=$!
  for _ in $(seq 600); do grep -q '"type":"network_state"' "$work/server.log" && break; sleep 0.1; done
  sleep 2
  local t0 t1 hz
  hz=$(getconf CLK_TCK)
  t0=$(cpu_ticks)
  sleep "$seconds"
  t1=$(cpu_ticks)
  kill -INT "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=
  awk -v a="$t0" -v b="$t1" -v hz="$hz" 'BEGIN { printf "%.3f", (b - a) / hz }'
}

busy=$(run_window 10)
quiet=$(run_window 3600)
awk -v busy="$busy" -v quiet="$quiet" -v s="$seconds" 'BEGIN {
  n = 2 * int(s / 10)
  printf "under Wine for %d s: %.2f s of processor at a 10 s interval, %.2f s at an hour\n", s, busy, quiet
  printf "processor time per collection: %.1f ms (%d collections)\n", 1000 * (busy - quiet) / n, n
}'
