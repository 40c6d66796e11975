// Read-only registry queries on the server's behalf.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "protocol/results.h"
#include "protocol/uuid.h"

namespace kestrum::registry_ops {

// Never fails as a call: a failed query is success false with the error.
boost::asio::awaitable<protocol::RegistryResultPayload> run_registry_operation(
    protocol::Uuid operation_id, std::string operation_type, std::string path,
    std::optional<std::string> value_name);

}  // namespace kestrum::registry_ops
