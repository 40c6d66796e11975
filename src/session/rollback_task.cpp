#include "session/rollback_task.h"

#include "core/timings.h"
#include "platform/system_tools.h"
#include "platform/utf8.h"

namespace kestrum::updater {

platform::ProcessSpec rollback_task_delete_spec() {
  platform::ProcessSpec spec;
  spec.program = platform::path_text(platform::system_tool_path("schtasks"));
  spec.args = {"/Delete", "/TN", std::string(kRollbackTaskName), "/F"};
  spec.timeout = default_timings().rollback_task_command_timeout;
  return spec;
}

boost::asio::awaitable<void> delete_rollback_task() {
  auto removal = platform::run_process(rollback_task_delete_spec());
  (void)co_await std::move(removal);
}

}  // namespace kestrum::updater
