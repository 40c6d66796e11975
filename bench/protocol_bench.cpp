// Reading server frames: this reader, which checks and converts every field
// into its record, against nlohmann::json's parse alone on the same frames.
// Prints both throughputs and their ratio after the usual table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/server_message.h"

namespace {

using kestrum::protocol::deserialize_server_message;

std::string uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "6f1e3d9a-2b4c-4d5e-8f90-%012x", n);
  return buf;
}

// A session's traffic: mostly commands, scripts and check definitions, with
// the acknowledgements and control messages around them.
std::vector<std::string> frame_mix() {
  std::vector<std::string> f;
  f.push_back(R"({"type":"auth_ack","payload":{"success":true,"agent_id":")" + uuid(1) +
              R"(","error":null,"update_confirmed":null}})");
  for (int i = 0; i < 4; ++i) {
    f.push_back(R"({"type":"command","payload":{"id":")" + uuid(100 + i) +
                R"(","command_type":"power_shell","command":"Get-Process | Sort-Object CPU -Descending | Select-Object -First 10 | Format-Table -AutoSize","timeout_seconds":300,"elevated":false,"context":"system"}})");
    f.push_back(R"({"type":"ack","payload":{"message_id":"msg-)" + std::to_string(i) + R"("}})");
  }
  std::string body;
  for (int i = 0; i < 20; ++i)
    body += R"($svc = Get-Service -Name \"Spooler\"; if ($svc.Status -ne \"Running\") { Start-Service Spooler }\r\n)";
  f.push_back(R"({"type":"run_script","payload":{"run_id":")" + uuid(200) + R"(","shell":"powershell","body":")" +
              body +
              R"(","timeout_seconds":600,"args":["-Verbose","-Force"],"env_vars":["SITE=hq","MODE=repair"],"run_as_user":false}})");
  std::string checks;
  for (int i = 0; i < 12; ++i) {
    if (i) checks += ",";
    checks += R"({"check_id":")" + uuid(300 + i) +
              R"(","check_type":"ping","name":"Gateway reachability","warning_threshold":150.0,"error_threshold":500,"disk_drive":null,"ping_hostname":"10.0.0.1","ping_count":4,"port_hostname":null,"port_number":null,"port_timeout_seconds":null,"script_body":null,"script_shell":null,"script_args":null,"script_timeout_seconds":null,"script_success_return_codes":[0],"script_warning_return_codes":[1,2],"script_info_return_codes":null,"service_name":"Spooler","service_restart_if_stopped":true,"service_pass_if_not_exist":false,"run_interval_seconds":300})";
  }
  f.push_back(R"({"type":"checks_payload","payload":{"checks":[)" + checks + "]}}");
  f.push_back(
      R"({"type":"config_update","payload":{"metrics":{"interval_seconds":60,"collect_cpu":true,"collect_memory":true,"collect_disk":true,"collect_network":true,"collect_temperatures":false,"collect_user_info":true,"collect_public_ip":true},"tray":{"enabled":true,"show_status":true,"dashboard_url":"https://rmm.example/agents/1"},"updates":{"auto_update":true,"channel":"stable","defer_hours":24,"maintenance_window":{"start_hour":2,"end_hour":4,"days":["sat","sun"]}},"user_inventory":{"interval_hours":24}}})");
  f.push_back(R"({"type":"user_action","payload":{"action_id":")" + uuid(400) +
              R"(","username":"jsmith","action":{"type":"set_enabled","value":false},"group_name":null}})");
  f.push_back(R"({"type":"discovery_scan","payload":{"scan_id":")" + uuid(500) +
              R"(","config":{"ip_ranges":["192.168.1.0/24","10.0.0.0/24"],"exclusions":["192.168.1.1"],"ports":[22,80,135,139,443,445,3389,8080,9100],"timeout_ms":500,"concurrency":64}}})");
  f.push_back(R"({"type":"registry_operation","payload":{"operation_id":")" + uuid(600) +
              R"(","operation_type":"enumerate_values","path":"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run","value_name":null}})");
  f.push_back(R"({"type":"tunnel_data","payload":{"channel_id":"ch-7","data":{"type":"terminal","payload":{"command":"ipconfig /all"}}}})");
  f.push_back(R"({"type":"update","payload":{"update_id":")" + uuid(700) +
              R"(","target_version":"0.6.28","download_url":"https://rmm.example/releases/0.6.28/kestrum-agent.exe","checksum_sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","force":false}})");
  f.push_back(R"({"type":"request_inventory","payload":null})");
  f.push_back(R"({"type":"cancel_command","payload":{"command_id":")" + uuid(101) + R"("}})");
  return f;
}

const std::vector<std::string>& frames() {
  static const std::vector<std::string> f = frame_mix();
  return f;
}

std::int64_t mix_bytes() {
  std::int64_t n = 0;
  for (const auto& s : frames()) n += static_cast<std::int64_t>(s.size());
  return n;
}

void BM_ProtocolReader(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& frame : frames()) {
      auto m = deserialize_server_message(frame);
      if (!m) state.SkipWithError(m.error().message().c_str());
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetBytesProcessed(state.iterations() * mix_bytes());
}
BENCHMARK(BM_ProtocolReader);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& frame : frames()) {
      auto j = nlohmann::json::parse(frame);
      benchmark::DoNotOptimize(j);
    }
  }
  state.SetBytesProcessed(state.iterations() * mix_bytes());
}
BENCHMARK(BM_NlohmannParse);

// Keeps each benchmark's throughput for the summary line.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end() && r.run_type == Run::RT_Iteration)
        mb_per_s[r.run_name.function_name] = it->second.value / 1e6;
    }
  }
  std::map<std::string, double> mb_per_s;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.mb_per_s["BM_ProtocolReader"];
  const double theirs = reporter.mb_per_s["BM_NlohmannParse"];
  if (ours > 0 && theirs > 0) {
    std::printf("\nframes in the mix: %zu, %lld bytes\n", frames().size(), static_cast<long long>(mix_bytes()));
    std::printf("protocol reader (checks and converts every field): %.1f MB/s\n", ours);
    std::printf("nlohmann::json parse only:                         %.1f MB/s\n", theirs);
    std::printf("ratio: %.2fx\n", ours / theirs);
  }
  benchmark::Shutdown();
  return 0;
}
