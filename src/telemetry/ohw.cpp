/*
 * Starts and owns the hardware monitor program that publishes the sensor data.
 * start_hardware_monitor finds the program under the agent folder, force-ends any instance already
 * running, launches a new child and waits a settle period before returning a
 * HardwareMonitorHandle. The handle kills its child when it is destroyed or overwritten, so the
 * program ends when the handle that owns it goes away.
 */
#include "telemetry/ohw.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging.h"
#include "platform/process.h"
#include "platform/self_exe.h"
#include "platform/system_tools.h"
#include "platform/utf8.h"

namespace kestrum::ohw {

namespace {

constexpr std::string_view kTarget = "kestrum_agent::ohw::windows_impl";
constexpr std::string_view kProgram = "LibreHardwareMonitor.exe";

std::optional<std::filesystem::path> agent_dir(const MonitorOptions& options) {
  // An explicit folder in the options wins. Otherwise the executable's own folder is used, or
  // nothing when that path is unknown.
  if (!options.agent_dir.empty()) return options.agent_dir;
  const std::optional<std::filesystem::path> exe = platform::current_exe_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

}  // namespace

HardwareMonitorHandle::HardwareMonitorHandle(std::unique_ptr<platform::ChildProcess> child) : child_(std::move(child)) {}
HardwareMonitorHandle::HardwareMonitorHandle(HardwareMonitorHandle&&) noexcept = default;
// The current child is killed before the other's is taken, so overwriting a handle never leaves
// its old process running.
HardwareMonitorHandle& HardwareMonitorHandle::operator=(HardwareMonitorHandle&& other) noexcept {
  if (this != &other) {
    stop();
    child_ = std::move(other.child_);
  }
  return *this;
}
HardwareMonitorHandle::~HardwareMonitorHandle() { stop(); }

void HardwareMonitorHandle::stop() {
  // child_ is moved out first, so a second stop, such as the destructor's after a move, finds null
  // and does nothing.
  std::unique_ptr<platform::ChildProcess> child = std::move(child_);
  if (!child) return;
  // A program that has already ended is no error.
  child->kill();
  logging::info(kTarget, "ohw: LibreHardwareMonitor terminated");
}

boost::asio::awaitable<std::optional<HardwareMonitorHandle>> start_hardware_monitor(MonitorOptions options) {
  const std::optional<std::filesystem::path> dir = agent_dir(options);
  if (!dir) {
    logging::warn(kTarget, "ohw: could not determine agent exe directory");
    co_return std::nullopt;
  }
  const std::filesystem::path program = *dir / "lhm" / kProgram;
  std::error_code ec;
  // The error_code overload does not throw, and a path that cannot be checked counts as missing.
  if (!std::filesystem::exists(program, ec)) {
    logging::warn(kTarget, "ohw: LibreHardwareMonitor.exe not found at {} — temperatures unavailable",
                  platform::path_text(program));
    co_return std::nullopt;
  }

  // An instance left by an earlier run would hold the sensors; whatever the
  // clean-up finds or fails at, the start goes on.
  platform::ProcessSpec cleanup;
  cleanup.program = platform::path_text(platform::system_tool_path("taskkill"));
  cleanup.args = {"/F", "/IM", std::string(kProgram)};
  cleanup.timeout = options.timings.hardware_monitor_cleanup_timeout;
  // This must finish before the start below, or the forced end by image name would also kill the
  // new instance. Its result is ignored, and its run is bounded by the clean-up timeout.
  co_await platform::run_process(std::move(cleanup));

  platform::ProcessSpec spec;
  spec.program = program.string();
  spec.stdout_cap = 0;
  spec.stderr_cap = 0;
  Result<platform::ChildProcess> started =
      platform::ChildProcess::start(co_await boost::asio::this_coro::executor, std::move(spec));
  if (!started.ok()) {
    logging::warn(kTarget, "ohw: failed to start LibreHardwareMonitor: {}", started.error().message());
    co_return std::nullopt;
  }
  auto child = std::make_unique<platform::ChildProcess>(std::move(started).value());
  logging::info(kTarget, "ohw: LibreHardwareMonitor started (pid {})", child->pid());
  HardwareMonitorHandle handle(std::move(child));

  boost::asio::steady_timer settle(co_await boost::asio::this_coro::executor, options.timings.hardware_monitor_settle);
  // as_tuple turns a failed or cancelled wait into a value instead of an exception. If the
  // coroutine is destroyed while waiting, the handle's destructor kills the child.
  co_await settle.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return std::optional<HardwareMonitorHandle>(std::move(handle));
}

// Not a coroutine itself: a defaulted argument of a coroutine is destroyed
// twice by GCC 12.
boost::asio::awaitable<std::optional<HardwareMonitorHandle>> start_hardware_monitor() {
  return start_hardware_monitor(MonitorOptions{});
}

}  // namespace kestrum::ohw
