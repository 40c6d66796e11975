#!/usr/bin/env bash
# Large server messages: runs the native build against the fake management
# server on loopback, which sends twenty "ack" messages of 16 MiB each (just
# under the agent's message cap) right after authentication, then a ping.
# Prints the agent's peak resident memory and its resident memory once the
# burst has been read (the ping answered).
#
#   bench/large_frames.sh [count] [bytes]     (20 and 16777216 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-20}
bytes=${2:-16777216}

cmake --preset native >/dev/null
cmake --build --preset native -j4 --target kestrum-agent kestrum-fake-server >/dev/null

bench_name=frames
. bench/fake_server.sh

start_fake_server --burst "$count" "$bytes"
printf '[server]\nurl = "%s"\napi_key = "bench"\n' "$(cat "$work/url")" >"$work/agent.toml"

KESTRUM_DATA_DIR="$work/data" ProgramData="$work" NO_COLOR=1 \
  build/native/kestrum-agent -c "$work/agent.toml" run >"$work/agent.log" 2>&1 &
agent_pid=$!

for _ in $(seq 100); do grep -q '"type":"network_state"' "$work/server.log" && break; sleep 0.1; done
before_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$agent_pid/status")
start_ns=$(date +%s%N)
for _ in $(seq 1200); do grep -q 'pong) after-burst' "$work/server.log" && break; sleep 0.1; done
grep -q 'pong) after-burst' "$work/server.log" || { echo "large_frames: the burst was not read" >&2; tail -5 "$work/agent.log" >&2; exit 1; }
end_ns=$(date +%s%N)
sleep 1
peak_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$agent_pid/status")
after_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$agent_pid/status")

awk -v n="$count" -v b="$bytes" -v before="$before_kb" -v peak="$peak_kb" -v after="$after_kb" \
    -v n0="$start_ns" -v n1="$end_ns" 'BEGIN {
  frame = b / 1048576
  printf "%d messages of %.1f MiB read in %.2f s\n", n, frame, (n1 - n0) / 1e9
  printf "resident before the burst: %.1f MB\n", before / 1024
  printf "peak resident memory: %.1f MB (%.2f x the message size)\n", peak / 1024, (peak / 1024) / frame
  printf "resident after the burst: %.1f MB\n", after / 1024
}'
