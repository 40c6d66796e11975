#!/usr/bin/env bash
# The agent connected and idle: runs the native build against the fake
# management server on loopback for 60 seconds (heartbeats, acks, the network
# watch, the metrics-log loop, the metrics report at its 60 s interval) and
# prints its peak resident memory and the processor time it used while idle.
# It runs the loopback build, whose public-address lookups reach no outside
# service.
#
#   bench/idle.sh [seconds] [--wss]     (60 s over ws by default)
#
# --wss: over TLS, the agent trusting the fake server's test CA (through
# OpenSSL's SSL_CERT_FILE) in place of the system's roots.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=60
wss=
for arg in "$@"; do
  case $arg in
    --wss) wss=1 ;;
    *) seconds=$arg ;;
  esac
done

cmake --preset native >/dev/null
cmake --build --preset native -j2 --target kestrum-agent-loopback kestrum-fake-server >/dev/null

bench_name=idle
. bench/fake_server.sh

trust=()
if [ -n "$wss" ]; then
  start_fake_server --tls --ca-file "$work/ca.pem"
  trust=(SSL_CERT_FILE="$work/ca.pem")
else
  start_fake_server
fi
printf '[server]\nurl = "%s"\napi_key = "bench"\n' "$(cat "$work/url")" >"$work/agent.toml"

env "${trust[@]}" KESTRUM_DATA_DIR="$work/data" ProgramData="$work" NO_COLOR=1 \
  build/native/kestrum-agent-loopback -c "$work/agent.toml" run >"$work/agent.log" 2>&1 &
agent_pid=$!

# utime + stime of the agent, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$agent_pid/stat"; }
hz=$(getconf CLK_TCK)

for _ in $(seq 100); do grep -q '"type":"network_state"' "$work/server.log" && break; sleep 0.1; done
grep -q '"type":"network_state"' "$work/server.log" || { echo "idle: the agent did not connect" >&2; cat "$work/agent.log" >&2; exit 1; }
start_ticks=$(cpu_ticks)
start_ns=$(date +%s%N)
sleep "$seconds"
end_ticks=$(cpu_ticks)
end_ns=$(date +%s%N)
peak_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$agent_pid/status")
rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$agent_pid/status")
# Of the resident memory, what the agent alone holds (its heap and stacks);
# the rest is mapped code, mostly of shared libraries.
anon_kb=$(awk '/^Anonymous:/ { print $2 }' "/proc/$agent_pid/smaps_rollup")
threads=$(awk '/^Threads:/ { print $2 }' "/proc/$agent_pid/status")
heartbeats=$(grep -c '"type":"heartbeat"' "$work/server.log" || true)

awk -v peak="$peak_kb" -v rss="$rss_kb" -v t0="$start_ticks" -v t1="$end_ticks" -v hz="$hz" \
    -v n0="$start_ns" -v n1="$end_ns" -v hb="$heartbeats" -v anon="$anon_kb" -v threads="$threads" -v scheme="${wss:+wss}" 'BEGIN {
  if (scheme == "") scheme = "ws"
  cpu = (t1 - t0) / hz; wall = (n1 - n0) / 1e9
  printf "idle for %.1f s, connected over %s (%d heartbeats sent)\n", wall, scheme, hb
  printf "peak resident memory: %.1f MB (now %.1f MB, of which %.1f MB heap and stacks; %d threads)\n", peak / 1024, rss / 1024, anon / 1024, threads
  printf "processor time while idle: %.2f s = %.3f%% of one core\n", cpu, 100 * cpu / wall
}'
