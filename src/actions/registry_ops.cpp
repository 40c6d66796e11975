#include "actions/registry_ops.h"

namespace kestrum::registry_ops {

// Registry queries are not part of this build: each fails, saying so.
boost::asio::awaitable<protocol::RegistryResultPayload> run_registry_operation(protocol::Uuid operation_id,
                                                                              std::string, std::string,
                                                                              std::optional<std::string>) {
  protocol::RegistryResultPayload result;
  result.operation_id = operation_id;
  result.success = false;
  result.error = "Registry queries are not available in this version of the agent";
  co_return result;
}

}  // namespace kestrum::registry_ops
