/*
 * Tests that AgentState keeps its own copy of the configuration, that its shared fields start
 * false or empty, and that notify_status_subscribers sends each value to the live subscribers in
 * their order while removing a subscriber built as gone (RecordingSink(true)). Every field is read
 * or written through co_await, so each check runs in a coroutine spawned on a local io_context
 * that io.run() drives to the end.
 */
#include "core/state.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "recording_sink.h"

namespace kestrum {
namespace {

namespace asio = boost::asio;

TEST(AgentState, StartsDisconnectedWithItsOwnCopyOfTheConfiguration) {
  AgentConfig config;
  config.server.url = "wss://a.example/ws";
  config.watchdog.services.push_back({.name = "Spooler"});
  AgentState state(config, nullptr);
  // Changing the caller's object after construction shows the state holds a copy: the checks below
  // still see the old URL and one service.
  config.server.url = "changed";
  config.watchdog.services.clear();
  EXPECT_EQ(state.config.server.url, "wss://a.example/ws");
  ASSERT_EQ(state.config.watchdog.services.size(), 1u);

  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(*(co_await state.connected.read()));
    EXPECT_FALSE(*(co_await state.agent_id.read()));
    EXPECT_TRUE((co_await state.status_subscribers.read())->empty());
    EXPECT_EQ(*(co_await state.server_config.read()), protocol::ConfigUpdatePayload{});
  }, asio::detached);
  io.run();
}

TEST(AgentState, NotifyDropsGoneSubscribersAndKeepsTheOthersInOrder) {
  AgentState state(AgentConfig{}, nullptr);
  auto first = std::make_shared<test::RecordingSink>();
  auto gone = std::make_shared<test::RecordingSink>(true);
  auto last = std::make_shared<test::RecordingSink>();
  std::vector<StatusSender> remaining;
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    {
      // The block releases the write access before the notifications, which read and change the
      // same list.
      auto subs = co_await state.status_subscribers.write();
      *subs = {first, gone, last};
    }
    co_await notify_status_subscribers(state, true);
    co_await notify_status_subscribers(state, false);
    remaining = *(co_await state.status_subscribers.read());
  }, asio::detached);
  io.run();
  // The gone sink is removed after the notifications, while first and last keep their order and
  // each got true, then false.
  EXPECT_EQ(remaining, (std::vector<StatusSender>{first, last}));
  EXPECT_EQ(first->values, (std::vector<bool>{true, false}));
  EXPECT_EQ(last->values, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kestrum
