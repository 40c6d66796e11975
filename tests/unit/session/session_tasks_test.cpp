// The session's periodic tasks, its running-commands registry and its
// outbound queue, driven directly with timings in milliseconds.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "session/running_commands.h"
#include "log_capture.h"
#include "session_fixture.h"
#include "session/outbound.h"
#include "session/session_tasks.h"
#include "session/task.h"

namespace kestrum::test {
namespace {

namespace asio = boost::asio;
using protocol::AgentMessage;
using transport::OutboundQueue;
using transport::OutboundSender;
using transport::spawn_task;
using transport::TaskHandle;

// Takes what the queue holds, as the session loop would.
std::vector<AgentMessage> drain(OutboundQueue& queue) {
  std::vector<AgentMessage> out;
  while (auto m = queue.try_pop()) out.push_back(std::move(*m));
  return out;
}

template <class T>
std::size_t count_of(const std::vector<AgentMessage>& messages) {
  return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [](const AgentMessage& m) {
    return std::holds_alternative<T>(m.value);
  }));
}

class SessionTasks : public SessionFixture, public ::testing::Test {};

TEST_F(SessionTasks, HeartbeatsTickAtOnceThenCatchUpAfterAFullQueue) {
  auto queue = std::make_shared<OutboundQueue>(2);
  TaskHandle task = spawn_task(runtime().executor(), transport::heartbeat_task(OutboundSender(queue), 20ms));
  // The queue fills at once and the next push waits while ticks fall due.
  std::this_thread::sleep_for(200ms);
  // Drained for less than one period, the queue gives every missed tick:
  // they are caught up one after the other, not skipped.
  std::size_t taken = 0;
  const auto until = std::chrono::steady_clock::now() + 12ms;
  while (std::chrono::steady_clock::now() < until) {
    taken += drain(*queue).size();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(taken, 8u);  // about ten ticks fell due in 200 ms
  task.abort();
}

TEST_F(SessionTasks, FailedPushEndsAPeriodicTask) {
  auto queue = std::make_shared<OutboundQueue>();
  LogCapture log;
  TaskHandle task = spawn_task(runtime().executor(), transport::heartbeat_task(OutboundSender(queue), 10ms));
  std::this_thread::sleep_for(30ms);
  queue->close();
  for (int i = 0; i < 100 && !task.is_finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(log.has("kestrum_agent::transport::websocket", "DEBUG", "Heartbeat channel closed"));
}

TEST_F(SessionTasks, NetworkWatchSendsOnlyChangesAgainstItsOwnBaseline) {
  std::atomic<int> calls{0};
  std::atomic<bool> changed{false};
  actions().collect_network_state = [&] {
    ++calls;
    return fixed_network_state(changed ? "192.0.2.99" : "192.0.2.10");
  };
  auto actions_ptr = std::make_shared<const transport::SessionActions>(actions());
  auto queue = std::make_shared<OutboundQueue>();
  LogCapture log;
  TaskHandle task =
      spawn_task(runtime().executor(), transport::network_state_watch_task(OutboundSender(queue), 10ms, actions_ptr));
  std::this_thread::sleep_for(80ms);
  EXPECT_TRUE(drain(*queue).empty()) << "an unchanged state is never sent";
  EXPECT_GE(calls.load(), 3);
  changed = true;
  std::this_thread::sleep_for(80ms);
  const std::vector<AgentMessage> sent = drain(*queue);
  ASSERT_EQ(sent.size(), 1u) << "sent once; the new state is the new baseline";
  const auto& state = std::get<AgentMessage::NetworkState>(sent[0].value).payload;
  EXPECT_EQ(state.interfaces[0].ipv4_addresses[0], "192.0.2.99");
  task.abort();
  const std::string old_hash = fixed_network_state("192.0.2.10").state_hash;
  EXPECT_TRUE(log.has("kestrum_agent::transport::websocket", "INFO",
                      "Network state changed (hash: " + old_hash + " -> " + state.state_hash + "), sending update"));
  EXPECT_TRUE(log.has("kestrum_agent::transport::websocket", "DEBUG", "  Interface Ethernet: IPv4=[\"192.0.2.99\"]"));
}

TEST_F(SessionTasks, LogUploadRunsAfterItsDelayThenEachPeriodUntilAborted) {
  std::atomic<int> runs{0};
  actions().upload_new_log_lines = [&runs](OutboundSender) -> asio::awaitable<void> {
    ++runs;
    co_return;
  };
  auto actions_ptr = std::make_shared<const transport::SessionActions>(actions());
  auto queue = std::make_shared<OutboundQueue>();
  TaskHandle task =
      spawn_task(runtime().executor(), transport::log_upload_task(OutboundSender(queue), 60ms, 20ms, actions_ptr));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs, 0);  // not before the delay
  std::this_thread::sleep_for(100ms);
  EXPECT_GE(runs, 2);
  task.abort();
  for (int i = 0; i < 100 && !task.is_finished(); ++i) std::this_thread::sleep_for(5ms);
  const int after_abort = runs;
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(runs, after_abort);
}

TEST_F(SessionTasks, CheckRequestsGoOutOnlyWhileAnAgentIdIsKnown) {
  auto state = make_state("ws://127.0.0.1:9/ws");
  auto queue = std::make_shared<OutboundQueue>();
  TaskHandle task =
      spawn_task(runtime().executor(), transport::request_checks_poll_task(state, OutboundSender(queue), 30ms, 20ms));
  std::this_thread::sleep_for(120ms);
  EXPECT_TRUE(drain(*queue).empty());
  const protocol::Uuid id = protocol::Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b").value();
  runtime().block_on([](std::shared_ptr<AgentState> s, protocol::Uuid v) -> asio::awaitable<int> {
    auto guard = co_await s->agent_id.write();
    *guard = v;
    co_return 0;
  }(state, id));
  std::this_thread::sleep_for(70ms);
  const std::vector<AgentMessage> sent = drain(*queue);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(std::get<AgentMessage::RequestChecks>(sent[0].value).agent_id, id);
  task.abort();
}

TEST_F(SessionTasks, AbortStopsATaskAtItsWaitAndJoinSeesTheEnd) {
  std::atomic<bool> resumed{false};
  TaskHandle task = spawn_task(runtime().executor(), [](std::atomic<bool>& flag) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    co_await timer.async_wait(asio::use_awaitable);
    flag = true;
  }(resumed));
  std::this_thread::sleep_for(20ms);
  task.abort();
  runtime().block_on([](TaskHandle t) -> asio::awaitable<int> {
    co_await t.join();
    co_return 0;
  }(task));
  EXPECT_TRUE(task.is_finished());
  EXPECT_FALSE(resumed);
}

TEST_F(SessionTasks, WaitingProducersAreServedInOrderAndRefusedWhenTheQueueCloses) {
  auto queue = std::make_shared<OutboundQueue>(1);
  const OutboundSender sender(queue);
  std::vector<std::future<bool>> pushes;
  for (int i = 0; i < 3; ++i) {
    const protocol::Uuid id = protocol::Uuid::parse("00000000-0000-4000-8000-00000000000" + std::to_string(i)).value();
    pushes.push_back(std::async(std::launch::async, [&, id] {
      return runtime().block_on(sender.push(AgentMessage::CommandCancelled{id}));
    }));
    std::this_thread::sleep_for(20ms);  // arrival order
  }
  EXPECT_EQ(pushes[0].wait_for(1s), std::future_status::ready);
  EXPECT_EQ(pushes[1].wait_for(50ms), std::future_status::timeout) << "waits while the queue is full";
  AgentMessage first = *queue->try_pop();
  EXPECT_TRUE(pushes[1].get());
  AgentMessage second = *queue->try_pop();
  EXPECT_EQ(std::get<AgentMessage::CommandCancelled>(first.value).command_id.bytes[15], 0);
  EXPECT_EQ(std::get<AgentMessage::CommandCancelled>(second.value).command_id.bytes[15], 1);
  queue->try_pop();  // the third moves in
  EXPECT_TRUE(pushes[2].get());
  EXPECT_TRUE(pushes[0].get());

  auto blocked = std::async(std::launch::async, [&] {
    AgentMessage filler = AgentMessage::Heartbeat{};
    queue->try_push(filler);
    return runtime().block_on(sender.push(AgentMessage::Heartbeat{}));
  });
  std::this_thread::sleep_for(30ms);
  queue->close();
  EXPECT_FALSE(blocked.get()) << "a waiting push fails once the session is gone";
  EXPECT_FALSE(runtime().block_on(sender.push(AgentMessage::Heartbeat{})));
}

TEST_F(SessionTasks, CommandThatEndsBeforeItIsRegisteredLeavesNoEntry) {
  auto running = std::make_shared<commands::RunningCommands>();
  const protocol::Uuid id = protocol::Uuid::parse("0b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d").value();
  auto ticket = std::make_shared<commands::CommandTicket>();
  TaskHandle finished = spawn_task(runtime().executor(), []() -> asio::awaitable<void> { co_return; }());
  runtime().block_on([](std::shared_ptr<commands::RunningCommands> r, protocol::Uuid i,
                        std::shared_ptr<commands::CommandTicket> t, TaskHandle h) -> asio::awaitable<int> {
    co_await r->remove(i, t);  // the task's own removal comes first
    co_await r->register_command(i, h, t);
    co_return 0;
  }(running, id, ticket, finished));
  EXPECT_EQ(runtime().block_on(running->size()), 0u);
  EXPECT_FALSE(runtime().block_on(running->cancel(id)));
}

TEST_F(SessionTasks, SecondCommandWithTheSameIdReplacesTheFirstWithoutStoppingIt) {
  auto running = std::make_shared<commands::RunningCommands>();
  const protocol::Uuid id = protocol::Uuid::parse("0b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d").value();
  auto sleeper = []() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    co_await timer.async_wait(asio::use_awaitable);
  };
  TaskHandle first = spawn_task(runtime().executor(), sleeper());
  TaskHandle second = spawn_task(runtime().executor(), sleeper());
  runtime().block_on([](std::shared_ptr<commands::RunningCommands> r, protocol::Uuid i, TaskHandle a,
                        TaskHandle b) -> asio::awaitable<int> {
    co_await r->register_command(i, a, std::make_shared<commands::CommandTicket>());
    co_await r->register_command(i, b, std::make_shared<commands::CommandTicket>());
    co_return 0;
  }(running, id, first, second));
  EXPECT_TRUE(runtime().block_on(running->cancel(id)));
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(second.is_finished());
  EXPECT_FALSE(first.is_finished()) << "the replaced task runs on";
  first.abort();
}


TEST_F(SessionTasks, SessionEndReleasesCommandsThatOutliveItAndStopsTheOthers) {
  auto running = std::make_shared<commands::RunningCommands>();
  const protocol::Uuid kept = protocol::Uuid::parse("0b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d").value();
  const protocol::Uuid stopped = protocol::Uuid::parse("1b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d").value();
  auto sleeper = []() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    co_await timer.async_wait(asio::use_awaitable);
  };
  TaskHandle outliving = spawn_task(runtime().executor(), sleeper());
  TaskHandle other = spawn_task(runtime().executor(), sleeper());
  auto outliving_ticket = std::make_shared<commands::CommandTicket>(true);
  auto other_ticket = std::make_shared<commands::CommandTicket>(false);
  runtime().block_on([](std::shared_ptr<commands::RunningCommands> r, protocol::Uuid a, protocol::Uuid b,
                        TaskHandle ta, TaskHandle tb, std::shared_ptr<commands::CommandTicket> ka,
                        std::shared_ptr<commands::CommandTicket> kb) -> asio::awaitable<int> {
    co_await r->register_command(a, ta, ka);
    co_await r->register_command(b, tb, kb);
    co_await r->end_session();
    co_return 0;
  }(running, kept, stopped, outliving, other, outliving_ticket, other_ticket));
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(other.is_finished());
  EXPECT_FALSE(other_ticket->session_ended);
  EXPECT_FALSE(outliving.is_finished());
  EXPECT_TRUE(outliving_ticket->session_ended) << "its task sends nothing when it ends";
  EXPECT_EQ(runtime().block_on(running->size()), 0u);
  outliving.abort();
}

}  // namespace
}  // namespace kestrum::test
