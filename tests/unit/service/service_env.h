// A service environment over the fake service manager that records the
// pauses, the printed text and the tool runs.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/agent_services.h"
#include "fake_service_manager.h"

namespace kestrum::test {

struct RecordingEnv {
  FakeServiceControl scm;
  std::mutex mutex;
  std::string printed;
  std::vector<std::string> events;  // "sleep 2000", "tool sc failure ...", in order with nothing else
  std::map<std::string, int> tool_exit;  // by the tool's first argument line; 1 when absent

  services::ServiceEnv env() {
    services::ServiceEnv e;
    e.control = &scm;
    e.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex);
      events.push_back(fmt::format("sleep {}", d.count()));
    };
    e.print = [this](std::string_view text) {
      std::lock_guard lock(mutex);
      printed += text;
    };
    e.run_tool = [this](const std::string& program, const std::vector<std::string>& args) -> std::optional<int> {
      std::lock_guard lock(mutex);
      const std::string line = fmt::format("{} {}", program, fmt::join(args, " "));
      events.push_back("tool " + line);
      auto it = tool_exit.find(line);
      return it == tool_exit.end() ? 1 : it->second;
    };
    return e;
  }
};

}  // namespace kestrum::test
