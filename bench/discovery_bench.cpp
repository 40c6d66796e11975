// A discovery scan of 127.1.0.0/16 (65,534 loopback addresses, a listener on
// a few of them) with concurrency 200 and a 200 ms time-out. Prints the wall
// time against the ideal (targets / permits x time-out), the growth of peak
// resident memory, and the open descriptors before and after.
//
//   build/native/bench/discovery_bench [concurrency] [timeout_ms]
//
// Names are not looked up (a reverse look-up of 127.1.x.y would leave the
// machine); MAC addresses come from the neighbour table.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "actions/discovery.h"
#include "core/runtime.h"

namespace asio = boost::asio;
using namespace kestrum;

namespace {

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n - 3;  // ".", ".." and the listing's own descriptor
}

asio::awaitable<int> scan(protocol::DiscoveryScanConfig config, transport::OutboundSender sender) {
  discovery::Lookups lookups = discovery::system_lookups();
  lookups.hostname = nullptr;
  discovery::HostProbe probe = discovery::tcp_host_probe(config.ports, config.timeout_ms, std::move(lookups),
                                                         discovery::scan_permits(config));
  co_await discovery::run_discovery_scan(protocol::Uuid::parse("00000000-0000-4000-8000-000000000001").value(),
                                         std::move(config), std::move(sender), std::move(probe));
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t concurrency = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 200;
  const std::uint64_t timeout_ms = argc > 2 ? std::stoull(argv[2]) : 200;

  asio::io_context listen_context;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;
  std::uint16_t port = 0;
  for (const char* address : {"127.1.0.10", "127.1.3.7", "127.1.100.1", "127.1.200.200", "127.1.255.254"}) {
    const asio::ip::tcp::endpoint ep(asio::ip::make_address(address), port);
    auto a = std::make_unique<asio::ip::tcp::acceptor>(listen_context);
    a->open(ep.protocol());
    a->set_option(asio::ip::tcp::acceptor::reuse_address(true));
    a->bind(ep);
    a->listen(1024);
    port = a->local_endpoint().port();
    acceptors.push_back(std::move(a));
  }
  // The kernel completes the handshakes; nothing needs to accept.

  Runtime runtime;
  auto queue = std::make_shared<transport::OutboundQueue>(100'000);
  protocol::DiscoveryScanConfig config;
  config.ip_ranges = {"127.1.0.0/16"};
  config.ports = {port};
  config.timeout_ms = timeout_ms;
  config.concurrency = concurrency;

  // A small scan first: the runtime's and the blocking pool's one-time
  // set-up is not the scan's cost.
  protocol::DiscoveryScanConfig warm = config;
  warm.ip_ranges = {"127.1.0.0/24"};
  runtime.block_on(scan(warm, transport::OutboundSender(queue)));
  while (queue->try_pop()) {
  }

  const long rss_before = status_kib("VmHWM:");
  const int fds_before = open_descriptors();
  const auto start = std::chrono::steady_clock::now();
  runtime.block_on(scan(config, transport::OutboundSender(queue)));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int fds_after = open_descriptors();
  const long rss_after = status_kib("VmHWM:");

  int found = 0;
  while (auto m = queue->try_pop())
    if (m->text.ok() && m->text->text.find(R"("type":"discovery_result")") != std::string::npos) ++found;
  const double permits = std::min<double>(std::max<std::uint32_t>(concurrency, 1), 200);
  const double ideal = 65534.0 / permits * static_cast<double>(timeout_ms) / 1000.0;
  std::printf("targets 65534, devices found %d (5 listening)\n", found);
  std::printf("wall time %.2f s, ideal (all time-outs) %.2f s, ratio %.3f\n", seconds, ideal, seconds / ideal);
  std::printf("peak resident memory %ld KiB -> %ld KiB (growth %ld KiB)\n", rss_before, rss_after,
              rss_after - rss_before);
  std::printf("open descriptors %d before, %d after\n", fds_before, fds_after);
  return found == 5 ? 0 : 1;
}
