// Local and domain user accounts: the user inventory with its schedule, and
// the user-account actions.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "protocol/reports.h"
#include "protocol/results.h"
#include "protocol/server_message.h"

namespace kestrum::users {

// Always returns an inventory; after a failure the empty one (no users,
// domain_join_type "none").
boost::asio::awaitable<protocol::UserInventory> collect_user_inventory();
// True when the last recorded collection is at least `interval_hours` old.
bool user_inventory_due(std::uint64_t interval_hours);
void record_user_inventory_time();

// Carries out one action; a failed action is success false with a message.
boost::asio::awaitable<protocol::UserActionResultPayload> run_user_action(protocol::UserActionPayload action);

}  // namespace kestrum::users
