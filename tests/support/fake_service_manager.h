// An in-process service manager for tests: services are records, every call
// is written to a journal, chosen calls fail with chosen system codes, and
// open handles are counted so that a test can see each one closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_dispatcher.h"
#include "platform/service_manager.h"

namespace kestrum::test {

struct FakeService {
  platform::NewService spec;
  std::string description;
  platform::ServiceStatus status;
  bool deleted = false;
};

class FakeServiceControl final : public platform::ServiceControl {
 public:
  std::error_code connect(std::uint32_t access, std::unique_ptr<platform::ServiceManager>& out) override;

  // A service as if created earlier (stopped, exit 0 unless changed).
  void add(const std::string& name, platform::ServiceState state = platform::ServiceState::Stopped,
           std::uint32_t win32_exit_code = 0);
  std::optional<FakeService> get(const std::string& name) const;
  void set_status(const std::string& name, platform::ServiceStatus status);

  // Makes a call fail with a system code: "connect", or "<verb> <name>" with
  // the verbs open, create, query, start, stop, delete, describe.
  void fail(const std::string& call, int code);
  // What a start or stop does to the record; by default start -> Running,
  // stop -> Stopped with exit 0.
  std::function<void(FakeService&)> on_start;
  std::function<void(FakeService&)> on_stop;

  // "connect 0x3", "open KestrumAgent 0x10024", "query KestrumAgent", ...
  std::vector<std::string> journal() const;
  void clear_journal();
  int open_handles() const;

  // Used by the handles.
  std::error_code call(const std::string& entry, const std::string& failure_key);
  std::mutex mutex_;
  std::map<std::string, FakeService> services_;  // by lower-case name
  std::map<std::string, int> failures_;
  std::vector<std::string> journal_;
  int open_ = 0;
};

// A service host that records the handler and the reports.
class FakeServiceHost final : public platform::ServiceHost {
 public:
  std::error_code register_control_handler(std::string_view name, platform::ControlHandler handler) override;
  std::error_code report_status(const platform::StatusReport& report) override;

  std::vector<platform::StatusReport> reports() const;
  // Calls the registered handler as the dispatcher thread would.
  std::uint32_t control(std::uint32_t code);
  // Waits until `count` reports were made.
  bool wait_for_reports(std::size_t count, std::chrono::milliseconds limit);

  std::optional<int> register_error;
  // Fails the n-th report (1-based) with code 6.
  std::optional<std::size_t> failing_report;
  std::string registered_name;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  platform::ControlHandler handler_;
  std::vector<platform::StatusReport> reports_;
};

std::string report_text(const platform::StatusReport& report);

}  // namespace kestrum::test
