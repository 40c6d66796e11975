// One metrics collection of this machine, as the report takes it: the
// processor time it costs and its wall time apart from the 200 ms load
// pause (here set to zero). The public address comes from no service, so the
// figures are the collector's own work; bench/metrics.sh measures the
// Windows build under Wine and the idle agent.
//
//   build/native/bench/metrics_bench [collections]   (200 by default)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "entry/runtime.h"
#include "telemetry/collector.h"

namespace {

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrum;
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  metrics::CollectorOptions options;
  options.timings.metrics_cpu_pause = std::chrono::milliseconds(0);
  options.public_ip = metrics::PublicIpOptions{};
  metrics::MetricsCollector collector(std::move(options));
  Runtime runtime(1);
  runtime.block_on(collector.collect(TrafficBaseline::advance));  // the first process refresh

  std::vector<double> cpu, wall;
  for (int i = 0; i < count; ++i) {
    const double c0 = process_cpu_ms();
    const auto w0 = std::chrono::steady_clock::now();
    const metrics::MetricsPayload sample = runtime.block_on(collector.collect(TrafficBaseline::advance));
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count());
    cpu.push_back(process_cpu_ms() - c0);
    if (!sample.top_processes_cpu) std::fprintf(stderr, "no process list\n");
  }
  const auto report = [](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    std::printf("%-28s mean %7.3f ms  median %7.3f ms  p95 %7.3f ms\n", what, sum / static_cast<double>(v.size()),
                v[v.size() / 2], v[v.size() * 95 / 100]);
  };
  std::printf("%d collections of this machine\n", count);
  report("processor time per cycle:", cpu);
  report("wall time (no 200 ms pause):", wall);
  return 0;
}
