#!/usr/bin/env bash
# Large results: runs the native build against the fake management server on
# loopback, which asks for COUNT registry listings at once, each of a key
# (in the registry stand-in) whose one binary value lists as BYTES of text.
# Prints the agent's resident memory at rest (a first run that is asked for
# nothing) and its peak while the results go out, and the difference.
#
#   bench/large_results.sh [count] [bytes]     (2 and 63000000 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-2}
bytes=${2:-63000000}

cmake --preset native >/dev/null
cmake --build --preset native -j3 --target kestrum-agent kestrum-fake-server >/dev/null

bench_name=results
. bench/fake_server.sh

# A REG_BINARY value lists as two hex digits per byte and a blank between.
value_bytes=$(((bytes + 1) / 3))
sends=()
for i in $(seq "$count"); do
  key="$work/data/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Bench$i"
  mkdir -p -m 0700 "$work/data/registry" "$work/data/registry/HKEY_LOCAL_MACHINE" \
    "$work/data/registry/HKEY_LOCAL_MACHINE/SOFTWARE" "$key"
  { printf '\x03\x00\x00\x00'; head -c "$value_bytes" /dev/urandom; } >"$key/=big"
  chmod 0600 "$key/=big"
  sends+=(--send "{\"type\":\"registry_operation\",\"payload\":{\"operation_id\":\"00000000-0000-4000-8000-00000000000$i\",\"operation_type\":\"enumerate_values\",\"path\":\"HKLM\\\\SOFTWARE\\\\Bench$i\"}}")
done

run_agent() {
  printf '[server]\nurl = "%s"\napi_key = "bench"\n' "$(cat "$work/url")" >"$work/agent.toml"
  KESTRUM_DATA_DIR="$work/data" ProgramData="$work" NO_COLOR=1 \
    build/native/kestrum-agent -c "$work/agent.toml" run >"$work/agent.log" 2>&1 &
  agent_pid=$!
}
wait_for() {  # pattern, tenths of a second
  for _ in $(seq "$2"); do [ "$(grep -c "$1" "$work/server.log")" -ge "${3:-1}" ] && return 0; sleep 0.1; done
  echo "large_results: no $1 from the agent" >&2
  tail -5 "$work/agent.log" >&2
  exit 1
}
stop_all() {
  kill -INT "$agent_pid" "$server_pid"; wait "$agent_pid" "$server_pid" 2>/dev/null || true
  agent_pid= server_pid=
  rm -f "$work/url"
}

# At rest: connected, reported, asked for nothing.
start_fake_server
run_agent
wait_for '"type":"inventory_report"' 600
sleep 2
rest_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$agent_pid/status")
stop_all

start_fake_server "${sends[@]}"
run_agent
start_ns=$(date +%s%N)
wait_for '"type":"registry_result"' 1200 "$count"
end_ns=$(date +%s%N)
sleep 1
peak_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$agent_pid/status")
after_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$agent_pid/status")

awk -v n="$count" -v b="$bytes" -v rest="$rest_kb" -v peak="$peak_kb" -v after="$after_kb" \
    -v n0="$start_ns" -v n1="$end_ns" 'BEGIN {
  printf "%d results of %.1f MB sent in %.2f s\n", n, b / 1e6, (n1 - n0) / 1e9
  printf "peak resident memory at rest: %.1f MB\n", rest / 1024
  printf "peak resident memory: %.1f MB (%.1f MB above rest)\n", peak / 1024, (peak - rest) / 1024
  printf "resident one second after: %.1f MB\n", after / 1024
}'
