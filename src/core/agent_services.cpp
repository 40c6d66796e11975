/*
 * ServiceEnv's methods call the injected function when one is set and otherwise the machine's own
 * facility, so tests can replace sleeping, printing and tool runs. run_system_tool drives the
 * asynchronous process runner to its end on the calling thread.
 */
#include "core/agent_services.h"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/console.h"
#include "platform/process.h"
#include "platform/system_tools.h"
#include "platform/utf8.h"

namespace kestrum::services {

void ServiceEnv::pause(std::chrono::milliseconds d) const {
  if (sleep)
    sleep(d);
  else
    std::this_thread::sleep_for(d);
}

void ServiceEnv::out(std::string_view text) const {
  if (print)
    print(text);
  else
    platform::write_stdout(text);
}

std::optional<int> ServiceEnv::tool(const std::string& program, const std::vector<std::string>& args) const {
  // The real runner is bounded by this environment's timings, not by the default argument of
  // run_system_tool.
  return run_tool ? run_tool(program, args) : run_system_tool(program, args, timings.system_tool_timeout);
}

std::optional<int> run_system_tool(const std::string& program, const std::vector<std::string>& args,
                                   std::chrono::milliseconds bound) {
  platform::ProcessSpec spec;
  spec.program = platform::path_text(platform::system_tool_path(program));
  spec.args = args;
  spec.timeout = bound;
  // The callers run on a blocking thread of their own: a private loop serves
  // the child's pipes until it has ended.
  boost::asio::io_context io;
  std::optional<platform::ProcessOutcome> outcome;
  boost::asio::co_spawn(io, platform::run_process(std::move(spec)),
                        [&outcome](std::exception_ptr e, platform::ProcessOutcome o) {
                          if (!e) outcome = std::move(o);
                        });
  // io.run() returns once the spawned task has finished, so the call blocks for the whole run.
  io.run();
  // Only a normal exit yields a code: an exception from the task leaves outcome empty, and a
  // process ended at the bound has another kind, so both give nothing.
  if (!outcome || outcome->kind != platform::ProcessOutcome::Kind::exited) return std::nullopt;
  return outcome->exit_code;
}

void set_recovery_actions(const ServiceEnv& env, std::string_view service) {
  (void)env.tool("sc", {"failure", std::string(service), "reset=86400",
                        "actions=restart/10000/restart/10000/restart/10000"});
}

platform::NewService watchdog_service(const ServiceEnv& env, std::string_view argument) {
  return {.name = std::string(kWatchdogService),
          .display_name = std::string(kWatchdogDisplayName),
          .binary = env.installed_binary,
          .argument = std::string(argument)};
}

}  // namespace kestrum::services
