// The hardware, software and service inventory. Never fails as a whole: a
// source that cannot be read leaves its fields empty.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "protocol/reports.h"

namespace kestrum {

boost::asio::awaitable<protocol::InventoryReportPayload> collect_hardware_inventory();

}  // namespace kestrum
