# Sourced by the benchmark scripts: a private work folder, the fake server on
# loopback (its extra arguments given to start_fake_server), and a clean-up
# that stops it and the agent (agent_pid) however the script ends.
work=$(mktemp -d "/tmp/kestrum-${bench_name:-bench}-XXXXXX")
server_pid=
agent_pid=
cleanup() {
  for pid in $agent_pid $server_pid; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in $agent_pid $server_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the server and waits until it has written its address to $work/url.
start_fake_server() {
  build/native/tests/kestrum-fake-server --url-file "$work/url" "$@" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
}
