#include "session/session_tasks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging.h"
#include "core/state.h"
#include "core/timings.h"
#include "session/task.h"

namespace kestrum::transport {

namespace asio = boost::asio;
using protocol::AgentMessage;

namespace {

constexpr std::string_view kTarget = "kestrum_agent::transport::websocket";

// A timer whose tick k falls at start + k x period; a tick already past is
// delivered at once, so missed ticks are caught up one after the other.
class CatchUpTicker {
 public:
  CatchUpTicker(const asio::any_io_executor& ex, std::chrono::milliseconds period)
      : timer_(ex), period_(period), next_(std::chrono::steady_clock::now()) {}
  asio::awaitable<void> tick() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    next_ = deadline_after(next_, period_);
  }

 private:
  asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point next_;
};

// A timer whose tick k falls at start + k x period; of the ticks that fell
// due while the task was busy, one is delivered at once and the others are
// skipped.
class SkippingTicker {
 public:
  SkippingTicker(const asio::any_io_executor& ex, std::chrono::milliseconds period)
      : timer_(ex), period_(period), next_(std::chrono::steady_clock::now()) {}
  asio::awaitable<void> tick() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto now = std::chrono::steady_clock::now();
    next_ += period_;
    if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
  }

 private:
  asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point next_;
};

asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", items[i]);
  return out + "]";
}

}  // namespace

asio::awaitable<void> heartbeat_task(OutboundSender sender, std::chrono::milliseconds period) {
  CatchUpTicker ticker(co_await asio::this_coro::executor, period);
  for (;;) {
    co_await ticker.tick();
    AgentMessage message = AgentMessage::Heartbeat{};
    if (!co_await sender.push(std::move(message))) {
      logging::debug(kTarget, "Heartbeat channel closed");
      co_return;
    }
  }
}

asio::awaitable<void> network_state_watch_task(OutboundSender sender, std::chrono::milliseconds period,
                                               Actions actions) {
  CatchUpTicker ticker(co_await asio::this_coro::executor, period);
  protocol::NetworkStatePayload baseline = actions->collect_network_state();
  for (;;) {
    co_await ticker.tick();
    protocol::NetworkStatePayload current = actions->collect_network_state();
    if (current.state_hash == baseline.state_hash) continue;
    logging::info(kTarget, "Network state changed (hash: {} -> {}), sending update", baseline.state_hash,
                  current.state_hash);
    for (const protocol::NetworkInterfaceInfo& i : current.interfaces)
      logging::debug(kTarget, "  Interface {}: IPv4={}", i.name, debug_list(i.ipv4_addresses));
    AgentMessage message = AgentMessage::NetworkState{current};
    if (!co_await sender.push(std::move(message))) {
      logging::debug(kTarget, "Network channel closed");
      co_return;
    }
    baseline = std::move(current);
  }
}

asio::awaitable<void> request_checks_poll_task(std::shared_ptr<AgentState> state, OutboundSender sender,
                                               std::chrono::milliseconds delay, std::chrono::milliseconds period) {
  co_await pause(delay);
  CatchUpTicker ticker(co_await asio::this_coro::executor, period);
  for (;;) {
    co_await ticker.tick();
    // The read lock is held until the push has completed: a new agent id
    // waits for a request made with the old one.
    auto agent_id = co_await state->agent_id.read();
    if (!agent_id->has_value()) continue;
    AgentMessage message = AgentMessage::RequestChecks{**agent_id};
    if (!co_await sender.push(std::move(message))) co_return;
  }
}

void blank_metrics(protocol::MetricsPayload& sample, const protocol::MetricsConfigUpdate& flags) {
  const auto off = [](const std::optional<bool>& flag) { return flag.has_value() && !*flag; };
  if (off(flags.collect_cpu)) sample.cpu_percent = 0;
  if (off(flags.collect_memory)) {
    sample.memory_percent = 0;
    sample.memory_used_bytes = 0;
    sample.memory_total_bytes = 0;
  }
  if (off(flags.collect_disk)) {
    sample.disk_percent = 0;
    sample.disk_used_bytes = 0;
    sample.disk_total_bytes = 0;
  }
  if (off(flags.collect_network)) {
    sample.network_rx_bytes = 0;
    sample.network_tx_bytes = 0;
  }
  if (off(flags.collect_temperatures)) {
    sample.cpu_temp_celsius.reset();
    sample.gpu_temp_celsius.reset();
    sample.temperatures.reset();
  }
  if (off(flags.collect_user_info)) {
    sample.logged_in_user.reset();
    sample.user_idle_seconds.reset();
  }
  if (off(flags.collect_public_ip)) sample.public_ip.reset();
}

asio::awaitable<void> metrics_report_task(std::shared_ptr<AgentState> state, OutboundSender sender,
                                          Timings timings) {
  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<Clock::time_point> last_cycle;
  for (;;) {
    std::uint64_t seconds = state->config.metrics.interval_seconds;
    {
      auto live = co_await state->server_config.read();
      if (live->metrics && live->metrics->interval_seconds) seconds = *live->metrics->interval_seconds;
    }
    Clock::time_point due = deadline_after(Clock::now(), steps_to_duration(seconds, timings.metrics_report_step));
    if (last_cycle) due = std::max(due, *last_cycle + timings.metrics_min_cycle);
    timer.expires_at(due);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));

    std::optional<protocol::MetricsConfigUpdate> flags;
    {
      auto live = co_await state->server_config.read();
      flags = live->metrics;
    }
    // The cycle begins with the collection itself: a wait for the settings'
    // lock in one cycle does not shorten the gap to the next collection.
    last_cycle = Clock::now();
    protocol::MetricsPayload sample = co_await state->metrics->collect(TrafficBaseline::advance);
    if (flags) blank_metrics(sample, *flags);
    AgentMessage message = AgentMessage::Metrics{std::move(sample)};
    if (!co_await sender.push(std::move(message))) {
      logging::debug(kTarget, "Metrics channel closed");
      co_return;
    }
  }
}

asio::awaitable<void> run_command_task(protocol::CommandPayload command,
                                       std::shared_ptr<commands::RunningCommands> running, OutboundSender sender,
                                       protocol::Uuid id, std::shared_ptr<commands::CommandTicket> ticket,
                                       Actions actions) {
  // Cancelled while it waited for its place, and admitted before the abort
  // came through.
  if (ticket && ticket->cancelled) co_return;
  auto call = actions->execute_command(std::move(command));
  protocol::CommandResultPayload result = co_await std::move(call);
  co_await running->remove(id, ticket);
  if (ticket && ticket->session_ended) {
    logging::debug(kTarget, "Command {} ended after its session; its result is dropped", id.to_string());
    co_return;
  }
  AgentMessage message = AgentMessage::CommandResult{std::move(result)};
  if (!co_await sender.push(std::move(message)))
    logging::error(kTarget, "Failed to send command result for {}", id.to_string());
}

asio::awaitable<void> run_script_task(protocol::ServerMessage::RunScript request, OutboundSender sender,
                                      Actions actions) {
  auto call = actions->execute_script(request.shell, request.body, request.args,
                                                           request.env_vars, request.timeout_seconds);
  ScriptOutcome outcome = co_await std::move(call);
  protocol::ScriptResultPayload result;
  result.run_id = request.run_id;
  result.exit_code = outcome.exit_code;
  result.stdout_text = std::move(outcome.stdout_text);
  result.stderr_text = std::move(outcome.stderr_text);
  result.execution_time_ms = outcome.duration_ms;
  AgentMessage message = AgentMessage::ScriptResult{std::move(result)};
  if (!co_await sender.push(std::move(message)))
    logging::error(kTarget, "Failed to send script result for run {}", request.run_id.to_string());
}

namespace {

asio::awaitable<void> run_check_task(protocol::CheckPayload check, OutboundSender sender, Actions actions,
                                     TaskGate places) {
  const protocol::Uuid check_id = check.check_id;
  auto call = actions->run_check(std::move(check), std::move(places));
  std::optional<CheckOutcome> ran = co_await std::move(call);
  if (!ran) co_return;
  CheckOutcome& outcome = *ran;
  protocol::CheckResultPayload result;
  result.check_id = check_id;
  result.status = std::move(outcome.status);
  result.value = outcome.value;
  result.more_info = std::move(outcome.message);
  result.stdout_text = std::move(outcome.stdout_text);
  result.stderr_text = std::move(outcome.stderr_text);
  result.exit_code = outcome.exit_code;
  AgentMessage message = AgentMessage::CheckResult{std::move(result)};
  if (!co_await sender.push(std::move(message)))
    logging::error(kTarget, "Failed to send check result for {}", check_id.to_string());
}

}  // namespace

asio::awaitable<void> run_checks_payload_task(std::vector<protocol::CheckPayload> checks, OutboundSender sender,
                                              Actions actions, TaskGate check_gate) {
  // The checks run on their own: a payload whose check joined a long run
  // would otherwise hold its own place for as long as that run lasts.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (protocol::CheckPayload& check : checks)
    spawn_task(executor, run_check_task(std::move(check), sender, actions, check_gate));
}

asio::awaitable<void> send_initial_inventory_task(OutboundSender sender, Actions actions) {
  auto call = actions->collect_hardware_inventory();
  protocol::InventoryReportPayload inventory = co_await std::move(call);
  AgentMessage message = AgentMessage::InventoryReport{std::move(inventory)};
  if (!co_await sender.push(std::move(message))) logging::debug(kTarget, "Inventory channel closed before send");
}

asio::awaitable<void> log_upload_task(OutboundSender sender, std::chrono::milliseconds delay,
                                      std::chrono::milliseconds period, Actions actions) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::chrono::milliseconds pause = delay;; pause = period) {
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    auto call = actions->upload_new_log_lines(sender);
    co_await std::move(call);
  }
}

asio::awaitable<void> run_log_upload_request_task(OutboundSender sender, Actions actions) {
  auto call = actions->upload_new_log_lines(std::move(sender));
  co_await std::move(call);
}

asio::awaitable<void> answer_inventory_request_task(OutboundSender sender, Actions actions) {
  auto call = actions->collect_hardware_inventory();
  protocol::InventoryReportPayload inventory = co_await std::move(call);
  AgentMessage message = AgentMessage::InventoryReport{std::move(inventory)};
  if (!co_await sender.push(std::move(message)))
    logging::error(kTarget, "Failed to send InventoryReport in response to RequestInventory");
}

namespace {

// A real collection is stamped and sent; the outcome of the push, or nothing
// when the collection failed.
asio::awaitable<std::optional<bool>> send_user_inventory(OutboundSender& sender, const Actions& actions) {
  auto call = actions->collect_user_inventory();
  std::optional<protocol::UserInventory> inventory = co_await std::move(call);
  if (!inventory) co_return std::nullopt;
  actions->record_user_inventory_time();
  AgentMessage message = AgentMessage::UserInventoryReport{std::move(*inventory)};
  co_return co_await sender.push(std::move(message));
}

}  // namespace

asio::awaitable<void> answer_user_inventory_request_task(OutboundSender sender, Actions actions) {
  auto call = actions->collect_user_inventory();
  std::optional<protocol::UserInventory> inventory = co_await std::move(call);
  if (inventory) {
    actions->record_user_inventory_time();
  } else {
    // The server asked: it gets an answer, the empty inventory.
    inventory.emplace();
    inventory->domain_join_type = "none";
  }
  AgentMessage message = AgentMessage::UserInventoryReport{std::move(*inventory)};
  if (!co_await sender.push(std::move(message)))
    logging::error(kTarget, "Failed to send UserInventoryReport in response to RequestUserInventory");
}

asio::awaitable<void> initial_user_inventory_task(UserInventoryInterval interval, OutboundSender sender,
                                                  Actions actions) {
  if (!actions->user_inventory_due(interval->load())) co_return;
  co_await send_user_inventory(sender, actions);
}

asio::awaitable<void> periodic_user_inventory_task(UserInventoryInterval interval, OutboundSender sender,
                                                   std::chrono::milliseconds period, Actions actions) {
  SkippingTicker ticker(co_await asio::this_coro::executor, period);
  co_await ticker.tick();  // the first tick, at once, is not a check
  for (;;) {
    co_await ticker.tick();
    if (!actions->user_inventory_due(interval->load())) continue;
    const std::optional<bool> pushed = co_await send_user_inventory(sender, actions);
    if (pushed == false) co_return;
  }
}

asio::awaitable<void> run_user_action_task(protocol::UserActionPayload action, OutboundSender sender,
                                           Actions actions) {
  auto call = actions->run_user_action(std::move(action));
  protocol::UserActionResultPayload result = co_await std::move(call);
  AgentMessage message = AgentMessage::UserActionResult{std::move(result)};
  if (!co_await sender.push(std::move(message)))
    logging::error(kTarget, "Failed to send UserActionResult");
}

asio::awaitable<void> run_registry_operation_task(protocol::RegistryOperationPayload operation,
                                                  OutboundSender sender, Actions actions) {
  auto call = actions->run_registry_operation(
      operation.operation_id, std::move(operation.operation_type), std::move(operation.path),
      std::move(operation.value_name));
  protocol::RegistryResultPayload result = co_await std::move(call);
  AgentMessage message = AgentMessage::RegistryResult{std::move(result)};
  if (!co_await sender.push(std::move(message)))
    logging::error(kTarget, "Failed to send registry result");
}

}  // namespace kestrum::transport
