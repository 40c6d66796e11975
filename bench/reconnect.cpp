// Reconnects over wss (or ws with --ws): 100 cycles of connect, auth and a server-side drop
// against the fake management server (in a child process of its own, so that
// only the agent's side is measured), with short session timings. Prints the
// resident memory after cycles 1, 10 and 100 with the heap's share of it (in
// use by the agent, or freed and kept by the allocator) and what is left once
// the allocator has given its free pages back, then the processor time of one
// bare connect (TCP, TLS and WebSocket handshakes) beside the processor time
// of loading the trusted roots into a fresh TLS context.
//
//   build/native/bench/reconnect [cycles] [--ws]     (100 cycles by default)
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/strand.hpp>

#include "core/state.h"
#include "core/runtime.h"
#include "entry/session_wiring.h"
#include "telemetry/collector.h"
#include "fake_server.h"
#include "platform/memory.h"
#include "platform/tls.h"
#include "session/connection.h"
#include "session/ws_url.h"
#include "session_fixture.h"
#include "test_ca.h"

namespace {

using namespace kestrum;
using namespace std::chrono_literals;

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Where the resident memory is: what the agent holds on the heap, and what
// the allocator keeps of freed blocks for reuse (in all its arenas).
void print_heap(const char* when) {
  const struct mallinfo2 info = ::mallinfo2();
  std::printf("  heap %s: %.2f MB in use, %.2f MB freed but kept by the allocator\n", when,
              static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0),
              static_cast<double>(info.fordblks) / (1024.0 * 1024.0));
}

double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// The server: acknowledges every auth, and drops each connection once the
// agent has sent its first message after auth (so authentication is done).
[[noreturn]] void serve(int port_pipe, bool tls) {
  test::FakeServer server({.tls = tls});
  const std::string port = std::to_string(server.port());
  if (::write(port_pipe, port.data(), port.size()) < 0) std::_Exit(1);
  ::close(port_pipe);
  for (std::size_t n = 1;; ++n) {
    if (!server.wait_for_type("network_state", 1, 60s, static_cast<int>(n))) std::_Exit(0);
    server.drop();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As the agent's own main does.
  platform::return_large_blocks_to_system();
  int cycles = 100;
  bool tls = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--ws")
      tls = false;
    else
      cycles = std::atoi(argv[i]);
  }
  ::setenv("KESTRUM_LOG", "off", 1);
  // Made before the fork, so that both sides hold the same CA.
  const test::TestCa& ca = test::shared_test_ca();
  (void)test::shared_localhost_certificate();

  int fds[2];
  if (::pipe(fds) != 0) return 1;
  const pid_t server_pid = ::fork();
  if (server_pid == 0) {
    ::close(fds[0]);
    serve(fds[1], tls);
  }
  ::close(fds[1]);
  char port_text[16] = {};
  if (::read(fds[0], port_text, sizeof port_text - 1) <= 0) return 1;
  ::close(fds[0]);
  const std::string url = (tls ? std::string("wss://localhost:") : std::string("ws://127.0.0.1:")) + port_text + "/ws";

  {
    // As the agent runs: one worker per processor.
    Runtime runtime(0);
    char data_template[] = "/tmp/kestrum-reconnect-XXXXXX";
    const std::filesystem::path data_dir = ::mkdtemp(data_template);
    auto actions = std::make_shared<transport::SessionActions>(transport::default_session_actions());
    actions->collect_network_state = [] { return test::fixed_network_state(); };
    actions->resolve_device_id = [] { return std::string("bench-device"); };
    transport::SessionOptions options;
    options.timings = test::fast_session_timings();
    options.timings.heartbeat_interval = 20ms;
    options.timings.silence_limit = 2s;
    options.data_dir = data_dir;
    options.actions = actions;
    options.tls.extra_ca_files = {ca.cert_file};
    AgentConfig config;
    config.server.url = url;
    config.server.api_key = "bench";
    auto state = std::make_shared<AgentState>(config, std::make_unique<metrics::MetricsCollector>(options.timings));

    std::printf("%d %s cycles of connect, auth and a server-side drop\n", cycles, tls ? "wss" : "ws");
    const double start_cpu = process_cpu_seconds();
    for (int cycle = 1; cycle <= cycles; ++cycle) {
      const Status result = runtime.block_on(transport::run_websocket_session(state, options));
      if (std::getenv("RECONNECT_TRACE"))
        std::fprintf(stderr, "cycle %d: %s\n", cycle, result.ok() ? "ok" : result.error().report().c_str());
      if (cycle == 1 || cycle == 10 || cycle == 100 || cycle == cycles) {
        std::printf("  resident memory after cycle %3d: %.2f MB\n", cycle, resident_mb());
        print_heap("then");
      }
    }
    ::malloc_trim(0);
    std::printf("  resident memory once the allocator has returned its free pages: %.2f MB\n", resident_mb());
    std::printf("  processor time per cycle: %.2f ms\n", 1000 * (process_cpu_seconds() - start_cpu) / cycles);

    // Bare connects: nothing of the session around them.
    constexpr int kConnects = 50;
    const transport::WsEndpoint endpoint = *transport::parse_ws_url(url);
    const transport::ConnectOptions connect_options{options.tls, options.timings.websocket_close_timeout};
    auto strand = boost::asio::make_strand(runtime.context());
    const double connect_start = process_cpu_seconds();
    for (int i = 0; i < kConnects; ++i) {
      const std::string failure = runtime.block_on(
          [&]() -> boost::asio::awaitable<std::string> {
            std::string status;
            auto connection = co_await transport::WsConnection::connect(strand, endpoint, connect_options, status);
            if (!connection.ok()) co_return connection.error().report();
            (*connection)->close();
            co_return std::string();
          }());
      if (!failure.empty()) {
        std::fprintf(stderr, "connect: %s\n", failure.c_str());
        ::kill(server_pid, SIGKILL);
        return 1;
      }
    }
    const double connect_ms = 1000 * (process_cpu_seconds() - connect_start) / kConnects;

    constexpr int kLoads = 50;
    const double load_start = process_cpu_seconds();
    for (int i = 0; i < kLoads; ++i) {
      auto context = platform::make_tls_client_context(options.tls);
      if (!context.ok()) return 1;
    }
    const double load_ms = 1000 * (process_cpu_seconds() - load_start) / kLoads;
    std::printf("processor time of one connect: %.3f ms\n", connect_ms);
    std::printf("processor time of loading the trusted roots into a fresh context: %.3f ms (%.1fx one connect)\n",
                load_ms, load_ms / connect_ms);
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
  }
  ::kill(server_pid, SIGKILL);
  ::waitpid(server_pid, nullptr, 0);
  return 0;
}
