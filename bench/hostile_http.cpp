// The HTTP client against answers that never end, with the real settings of
// two of its callers: the public address lookup (4 KiB, 10 s) and one
// enrollment attempt (1 MiB, 30 s), each against an endless chunk extension
// and an endless trailer. The hostile server runs in a child process of its
// own, so only the client's side is measured. Prints, per case, how long the
// call took, how it ended, and how far the process's peak resident memory
// rose above its resident memory before the call.
//
//   build/native/bench/hostile_http
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "core/runtime.h"
#include "core/timings.h"
#include "http/client.h"
#include "session/enroll.h"
#include "session/identity_fixtures.h"
#include "telemetry/public_ip.h"

namespace {

using namespace kestrum;

// VmRSS or VmHWM of this process, in KiB.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Starts the server in a child process; returns its base address. Closing
// `stop` ends the child.
std::string serve(const std::string& head, const std::string& block, int& stop, pid_t& child) {
  int address[2];
  int hold[2];
  if (::pipe(address) != 0 || ::pipe(hold) != 0) std::exit(1);
  child = ::fork();
  if (child == 0) {
    ::close(address[0]);
    ::close(hold[1]);
    {
      test::EndlessServer server(head, block, ~std::uint64_t{0});
      const std::string base = server.base();
      if (::write(address[1], base.data(), base.size()) < 0) ::_exit(1);
      ::close(address[1]);
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(address[1]);
  ::close(hold[0]);
  char buffer[128] = {};
  const ssize_t n = ::read(address[0], buffer, sizeof buffer - 1);
  ::close(address[0]);
  stop = hold[1];
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void measure(const char* name, const std::string& head, const std::string& block,
             const std::function<std::string(const std::string& base)>& call) {
  int stop = -1;
  pid_t child = -1;
  const std::string base = serve(head, block, stop, child);
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long before = status_kib("VmRSS");
  const auto started = std::chrono::steady_clock::now();
  const std::string outcome = call(base);
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long peak = status_kib("VmHWM");
  ::close(stop);
  ::waitpid(child, nullptr, 0);
  std::printf("%-40s %7.2f s  peak +%6ld KiB  %s\n", name, took, peak - before, outcome.c_str());
}

}  // namespace

int main() {
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\n" + chunked;
  const std::string failed = "HTTP/1.1 500 Internal Server Error\r\n" + chunked;
  const std::string a(64 * 1024, 'a');
  const std::string extension = "1;";
  const std::string trailer = "1\r\nx\r\n0\r\nX-Trailer: ";

  const auto public_address = [](const std::string& base) {
    Runtime runtime(2);
    metrics::PublicIpOptions options;  // the product's settings
    options.services = {base + "/"};
    metrics::PublicIpLookup lookup(options);
    const std::optional<std::string> address = runtime.block_on(lookup.get());
    return address ? "address " + *address : std::string("no address");
  };
  const auto enrollment = [](const std::string& base) {
    Runtime runtime(2);
    http::ClientOptions client;  // as one enrollment attempt makes it
    client.timeout = default_timings().enroll_request_timeout;
    client.proxies = http::ProxySettings{};
    return runtime.block_on([](std::string base, http::ClientOptions client) -> boost::asio::awaitable<std::string> {
      std::string site = "SITE";
      std::string host = "host";
      std::optional<std::string> os_version = "10 (19045)";
      Result<std::string> key = co_await enroll::enroll_with_server(std::move(base), std::move(site), std::move(host),
                                                                    std::move(os_version), std::move(client));
      if (key.ok()) co_return "key " + *key;
      std::string chain;
      for (const std::string& message : key.error().chain()) chain += (chain.empty() ? "" : " / ") + message;
      co_return chain;
    }(base, client));
  };

  measure("public address, endless chunk extension", ok + extension, a, public_address);
  measure("public address, endless trailer", ok + trailer, a, public_address);
  measure("enrollment, endless chunk extension", failed + extension, a, enrollment);
  measure("enrollment, endless trailer", failed + trailer, a, enrollment);
  return 0;
}
