// The session's periodic tasks, its running-commands registry and its
// outbound queue, driven directly with timings in milliseconds.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "session/running_commands.h"
#include "log_capture.h"
#include "outbound_messages.h"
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
  // Pops until pop_message yields an empty optional, so the result keeps the queue's order and the
  // queue is left holding nothing that was ready at that moment.
  std::vector<AgentMessage> out;
  while (auto m = pop_message(queue)) out.push_back(std::move(*m));
  return out;
}

template <class T>
std::size_t count_of(const std::vector<AgentMessage>& messages) {
  return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [](const AgentMessage& m) {
    return std::holds_alternative<T>(m.value);
  }));
}

// Polls the condition until it holds or the generous limit has passed.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  // The condition is checked before each deadline test, so one that already holds returns true
  // without sleeping, and false comes only once the deadline has passed with the condition still
  // false; polling is every 1 ms.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class SessionTasks : public SessionFixture, public ::testing::Test {};

TEST_F(SessionTasks, HeartbeatsTickAtOnceThenCatchUpAfterAFullQueue) {
  constexpr auto period = 20ms;
  // A capacity of 2 makes the queue full after two ticks; the third heartbeat is made but waits
  // inside its push, which gives the three messages the comment below counts.
  auto queue = std::make_shared<OutboundQueue>(2);
  TaskHandle task = spawn_task(runtime().executor(), transport::heartbeat_task(OutboundSender(queue), period));
  ASSERT_TRUE(eventually([&] { return !queue->empty(); })) << "the first tick comes at once";
  // The queue fills and the next push waits while ten more ticks fall due.
  std::this_thread::sleep_for(10 * period);
  // From the drain on, a ticker that skipped what it missed gives at most the
  // three messages already made plus one a period; one that catches up gives
  // the missed ticks on top, whatever the load on this machine.
  const auto drained_from = std::chrono::steady_clock::now();
  std::size_t taken = 0;
  const bool caught_up = eventually([&] {
    taken += drain(*queue).size();
    const auto periods = (std::chrono::steady_clock::now() - drained_from) / period;
    // Worked example: 40 ms after the drain (2 periods), a ticker that skipped missed ticks has
    // given at most 3 + 2 + 1 = 6, short of the 2 + 6 = 8 needed; one that catches up has about
    // ten missed ticks to add on top.
    return taken >= static_cast<std::size_t>(periods) + 6;
  });
  EXPECT_TRUE(caught_up) << taken << " taken in "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  drained_from)
                                .count()
                         << " ms";
  // The ticker would otherwise go on pushing into this queue after the test ends.
  task.abort();
}

TEST_F(SessionTasks, FailedPushEndsAPeriodicTask) {
  auto queue = std::make_shared<OutboundQueue>();
  LogCapture log;
  TaskHandle task = spawn_task(runtime().executor(), transport::heartbeat_task(OutboundSender(queue), 10ms));
  // Waiting for the first heartbeat makes sure the task is already running, so the closed queue
  // meets a push from a live ticker rather than a task that has not started.
  ASSERT_TRUE(eventually([&] { return !queue->empty(); }));
  // Closing the queue makes the ticker's next push fail; the task must then end by itself, without
  // an abort, and log at DEBUG level.
  queue->close();
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_TRUE(log.has("kestrum_agent::transport::websocket", "DEBUG", "Heartbeat channel closed"));
}

TEST_F(SessionTasks, NetworkWatchSendsOnlyChangesAgainstItsOwnBaseline) {
  std::atomic<int> calls{0};
  std::atomic<bool> changed{false};
  // Counts each collection and switches the reported address once `changed` is set, so the test
  // can tell polls apart from sends.
  actions().collect_network_state = [&] {
    ++calls;
    return fixed_network_state(changed ? "192.0.2.99" : "192.0.2.10");
  };
  auto actions_ptr = std::make_shared<const transport::SessionActions>(actions());
  auto queue = std::make_shared<OutboundQueue>();
  LogCapture log;
  TaskHandle task =
      spawn_task(runtime().executor(), transport::network_state_watch_task(OutboundSender(queue), 10ms, actions_ptr));
  ASSERT_TRUE(eventually([&] { return calls >= 4; }));
  // Four or more polls of the same state have passed, so the first state collected served only as
  // the baseline and was not sent.
  EXPECT_TRUE(drain(*queue).empty()) << "an unchanged state is never sent";
  changed = true;
  ASSERT_TRUE(eventually([&] { return !queue->empty(); }));
  const int calls_when_sent = calls;
  // Three further polls of the changed state must add nothing, which shows that the sent state
  // became the new baseline.
  ASSERT_TRUE(eventually([&] { return calls >= calls_when_sent + 3; }));
  const std::vector<AgentMessage> sent = drain(*queue);
  ASSERT_EQ(sent.size(), 1u) << "sent once; the new state is the new baseline";
  const auto& state = std::get<AgentMessage::NetworkState>(sent[0].value).payload;
  EXPECT_EQ(state.interfaces[0].ipv4_addresses[0], "192.0.2.99");
  task.abort();
  // The old hash is rebuilt from the same input the watch first saw, so the INFO line must name
  // both the baseline hash and the new one.
  const std::string old_hash = fixed_network_state("192.0.2.10").state_hash;
  EXPECT_TRUE(log.has("kestrum_agent::transport::websocket", "INFO",
                      "Network state changed (hash: " + old_hash + " -> " + state.state_hash + "), sending update"));
  EXPECT_TRUE(log.has("kestrum_agent::transport::websocket", "DEBUG", "  Interface Ethernet: IPv4=[\"192.0.2.99\"]"));
}

TEST_F(SessionTasks, LogUploadRunsAfterItsDelayThenEachPeriodUntilAborted) {
  std::atomic<int> runs{0};
  std::atomic<std::chrono::steady_clock::time_point> first_run{};
  actions().upload_new_log_lines = [&](OutboundSender) -> asio::awaitable<void> {
    // The post-increment means only the first run records its time, so the test can compare that
    // time against the 60 ms delay.
    if (runs++ == 0) first_run = std::chrono::steady_clock::now();
    co_return;
  };
  auto actions_ptr = std::make_shared<const transport::SessionActions>(actions());
  auto queue = std::make_shared<OutboundQueue>();
  const auto spawned = std::chrono::steady_clock::now();
  TaskHandle task =
      spawn_task(runtime().executor(), transport::log_upload_task(OutboundSender(queue), 60ms, 20ms, actions_ptr));
  ASSERT_TRUE(eventually([&] { return runs >= 2; }));
  EXPECT_GE(first_run.load() - spawned, 60ms) << "not before the delay";
  task.abort();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  const int after_abort = runs;
  // 60 ms spans three periods; an unchanged count shows the task stopped once it finished, rather
  // than merely skipping a run.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(runs, after_abort);
}

TEST_F(SessionTasks, CheckRequestsGoOutOnlyWhileAnAgentIdIsKnown) {
  // The URL is never dialled here; the state only supplies the agent_id slot that the poll task
  // reads.
  auto state = make_state("ws://127.0.0.1:9/ws");
  auto queue = std::make_shared<OutboundQueue>();
  TaskHandle task =
      spawn_task(runtime().executor(), transport::request_checks_poll_task(state, OutboundSender(queue), 30ms, 20ms));
  // About 120 ms covers several of the task's timings, and with no agent id set no request may be
  // queued in that time.
  std::this_thread::sleep_for(120ms);
  EXPECT_TRUE(drain(*queue).empty());
  const protocol::Uuid id = protocol::Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b").value();
  // The id is written under the state's own write lock, run on the runtime; the int result exists
  // only because block_on returns a value.
  runtime().block_on([](std::shared_ptr<AgentState> s, protocol::Uuid v) -> asio::awaitable<int> {
    auto guard = co_await s->agent_id.write();
    *guard = v;
    co_return 0;
  }(state, id));
  std::vector<AgentMessage> sent;
  ASSERT_TRUE(eventually([&] {
    for (AgentMessage& m : drain(*queue)) sent.push_back(std::move(m));
    // Two requests show that polling goes on once the id is known, rather than sending a single
    // request.
    return sent.size() >= 2;
  }));
  EXPECT_EQ(std::get<AgentMessage::RequestChecks>(sent[0].value).agent_id, id);
  task.abort();
}

TEST_F(SessionTasks, AbortStopsATaskAtItsWaitAndJoinSeesTheEnd) {
  std::atomic<bool> resumed{false};
  TaskHandle task = spawn_task(runtime().executor(), [](std::atomic<bool>& flag) -> asio::awaitable<void> {
    // The 10 s timer keeps the task parked at its wait long past the 20 ms sleep, so the abort
    // lands while it waits.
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
  // The flag is set only after the wait, so false shows that abort ended the coroutine at its wait
  // and never resumed it.
  EXPECT_FALSE(resumed);
}

TEST_F(SessionTasks, WaitingProducersAreServedInOrderAndRefusedWhenTheQueueCloses) {
  // Capacity 1: one message fits, and every later producer waits until a pop makes room.
  auto queue = std::make_shared<OutboundQueue>(1);
  const OutboundSender sender(queue);
  // The producers run on a context of their own that only this thread runs:
  // they arrive in the order they are started, and after settling each has
  // either pushed or is waiting.
  asio::io_context producers;
  std::vector<std::optional<bool>> pushed(4);
  // Each outcome stays empty while its push waits, and becomes true or false once the push
  // completes.
  auto produce = [&](AgentMessage message, std::optional<bool>& outcome) {
    asio::co_spawn(
        producers,
        [](OutboundSender s, AgentMessage m, std::optional<bool>& out) -> asio::awaitable<void> {
          out = co_await s.push(std::move(m));
        }(sender, std::move(message), outcome),
        asio::detached);
  };
  // A context that ran out of work stops until restarted.
  auto settle = [&producers] {
    // poll() runs only handlers that are ready and returns, so producers that are still waiting
    // stay parked; restart() is needed because poll() leaves the context stopped once it runs out
    // of work.
    producers.restart();
    producers.poll();
  };
  for (int i = 0; i < 3; ++i) {
    // The id's last hex digit is i, so bytes[15] of the id equals i, and that is what the order
    // checks below compare.
    const protocol::Uuid id = protocol::Uuid::parse("00000000-0000-4000-8000-00000000000" + std::to_string(i)).value();
    produce(AgentMessage::CommandCancelled{id}, pushed[i]);
    settle();
  }
  EXPECT_EQ(pushed[0], true);
  EXPECT_FALSE(pushed[1].has_value()) << "waits while the queue is full";
  EXPECT_FALSE(pushed[2].has_value());
  AgentMessage first = *pop_message(*queue);
  settle();
  EXPECT_EQ(pushed[1], true);
  // One pop frees room for one waiter only, so the third producer still waits behind the second.
  EXPECT_FALSE(pushed[2].has_value());
  AgentMessage second = *pop_message(*queue);
  EXPECT_EQ(std::get<AgentMessage::CommandCancelled>(first.value).command_id.bytes[15], 0);
  EXPECT_EQ(std::get<AgentMessage::CommandCancelled>(second.value).command_id.bytes[15], 1);
  settle();
  EXPECT_EQ(pushed[2], true) << "the third moved in";

  // Removes the third message so that a single try_push fills the queue again and the fourth
  // producer is left waiting.
  ASSERT_TRUE(queue->try_pop().has_value());
  AgentMessage filler = AgentMessage::Heartbeat{};
  ASSERT_EQ(queue->try_push(filler), transport::PushResult::Sent);
  produce(AgentMessage::Heartbeat{}, pushed[3]);
  settle();
  EXPECT_FALSE(pushed[3].has_value());
  queue->close();
  settle();
  EXPECT_EQ(pushed[3], false) << "a waiting push fails once the session is gone";
  // Once the queue is closed, even a fresh push returns false instead of waiting.
  EXPECT_FALSE(runtime().block_on(sender.push(AgentMessage::Heartbeat{})));
}

TEST_F(SessionTasks, CommandThatEndsBeforeItIsRegisteredLeavesNoEntry) {
  auto running = std::make_shared<commands::RunningCommands>();
  const protocol::Uuid id = protocol::Uuid::parse("0b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d").value();
  auto ticket = std::make_shared<commands::CommandTicket>();
  TaskHandle finished = spawn_task(runtime().executor(), []() -> asio::awaitable<void> { co_return; }());
  runtime().block_on([](std::shared_ptr<commands::RunningCommands> r, protocol::Uuid i,
                        std::shared_ptr<commands::CommandTicket> t, TaskHandle h) -> asio::awaitable<int> {
    // Removal with the same ticket comes before registration; the registry must then end up empty,
    // with nothing left for cancel to find.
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
    // A second registration under the same id replaces the first entry, so cancel reaches only the
    // second task.
    co_await r->register_command(i, b, std::make_shared<commands::CommandTicket>());
    co_return 0;
  }(running, id, first, second));
  EXPECT_TRUE(runtime().block_on(running->cancel(id)));
  EXPECT_TRUE(eventually([&] { return second.is_finished(); }));
  EXPECT_FALSE(first.is_finished()) << "the replaced task runs on";
  // The replaced task is stopped here by hand so that its 10 s timer does not outlive the test.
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
  // The true ticket marks a command that may outlive the session; the false one is stopped when
  // the session ends.
  auto outliving_ticket = std::make_shared<commands::CommandTicket>(true);
  auto other_ticket = std::make_shared<commands::CommandTicket>(false);
  runtime().block_on([](std::shared_ptr<commands::RunningCommands> r, protocol::Uuid a, protocol::Uuid b,
                        TaskHandle ta, TaskHandle tb, std::shared_ptr<commands::CommandTicket> ka,
                        std::shared_ptr<commands::CommandTicket> kb) -> asio::awaitable<int> {
    co_await r->register_command(a, ta, ka);
    co_await r->register_command(b, tb, kb);
    // end_session stops the tasks of commands not marked to outlive the session, marks the
    // outliving command's ticket as session_ended, and leaves the registry empty.
    co_await r->end_session();
    co_return 0;
  }(running, kept, stopped, outliving, other, outliving_ticket, other_ticket));
  // Gives the abort issued by end_session time to finish the stopped task.
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(other.is_finished());
  EXPECT_FALSE(other_ticket->session_ended);
  EXPECT_FALSE(outliving.is_finished());
  EXPECT_TRUE(outliving_ticket->session_ended) << "its task sends nothing when it ends";
  EXPECT_EQ(runtime().block_on(running->size()), 0u);
  // Stops the outliving sleeper so that no task outlives the test.
  outliving.abort();
}

}  // namespace
}  // namespace kestrum::test
