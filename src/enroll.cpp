#include "enroll.h"

#include "logging.h"

namespace kestrum::enroll {

// Registry identity and enrollment are not part of this build yet: every run
// uses its configuration file.
boost::asio::awaitable<Result<std::optional<AgentConfig>>> load_registry_config() {
  logging::info("kestrum_agent::enroll", "Registry identity not available in this build; using the configuration file");
  co_return std::optional<AgentConfig>{};
}

}  // namespace kestrum::enroll
