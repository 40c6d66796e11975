#include "session/websocket.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session/running_commands.h"
#include "core/logging.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "protocol/agent_message.h"
#include "core/state.h"
#include "session/auth.h"
#include "session/connection.h"
#include "session/dispatch.h"
#include "session/outbound.h"
#include "session/session_actions.h"
#include "session/session_io.h"
#include "session/session_tasks.h"
#include "session/task.h"
#include "session/ws_url.h"
#include "session/tunnel.h"

namespace kestrum::transport {

namespace asio = boost::asio;
using protocol::AgentMessage;

namespace {

constexpr std::string_view kTarget = "kestrum_agent::transport::websocket";

std::string debug_close(const std::optional<CloseFrame>& frame) {
  if (!frame) return "None";
  return fmt::format("Some(CloseFrame {{ code: {}, reason: \"{}\" }})", frame->code, frame->reason);
}

// Nothing read from the server within the limit, whether the loop was idle
// or held by a write that the server does not take.
Status silence_timeout(const Timings& timings) {
  logging::warn(kTarget, "No incoming message from server in {}s — connection appears dead, reconnecting",
                std::chrono::duration_cast<std::chrono::seconds>(timings.silence_limit).count());
  return Error("Connection timeout: no server activity");
}

asio::awaitable<Status> session_body(std::shared_ptr<AgentState> state, SessionOptions options,
                                     asio::strand<asio::any_io_executor> strand) {
  const Timings& timings = options.timings;
  auto running = std::make_shared<commands::RunningCommands>();
  logging::info(kTarget, "Connecting to {}", state->config.server.url);

  Result<WsEndpoint> endpoint = parse_ws_url(state->config.server.url);
  if (!endpoint.ok()) co_return std::move(endpoint).error().context("Failed to connect to WebSocket server");
  ConnectOptions connect_options{options.tls, timings.websocket_close_timeout};
  std::string status;
  auto connection = co_await WsConnection::connect(strand, *endpoint, connect_options, status);
  if (!connection.ok()) co_return std::move(connection).error().context("Failed to connect to WebSocket server");
  logging::info(kTarget, "WebSocket connected (HTTP status: {})", status);

  auto io = std::make_shared<SessionIo>(strand, std::move(connection).value());
  io->attach();

  const AuthOptions auth_options{timings.auth_timeout, timings.silence_limit, options.data_dir, options.actions.get()};
  if (Status auth = co_await authenticate_session(*io, *state, auth_options); !auth.ok()) {
    io->close();
    co_return auth;
  }

  auto queue = std::make_shared<OutboundQueue>();
  queue->set_on_message([weak = std::weak_ptr<SessionIo>(io)] {
    if (auto live = weak.lock()) live->wake_from_anywhere();
  });
  const OutboundSender sender(queue);
  const asio::any_io_executor task_executor = strand.get_inner_executor();
  const Actions actions = options.actions;

  TaskHandle metrics_task = spawn_task(task_executor, metrics_report_task(state, sender, timings));
  TaskHandle network_task =
      spawn_task(task_executor, network_state_watch_task(sender, timings.network_watch_interval, actions));
  TaskHandle heartbeat = spawn_task(task_executor, heartbeat_task(sender, timings.heartbeat_interval));
  // Kept and ended with the session, so that reconnections do not pile up
  // generations of upload tasks.
  TaskHandle log_upload = spawn_task(
      task_executor, log_upload_task(sender, timings.log_upload_delay, timings.log_upload_interval, actions));
  TaskHandle checks_poll = spawn_task(
      task_executor, request_checks_poll_task(state, sender, timings.checks_poll_delay, timings.checks_poll_interval));
  // Ends after its one push; a session that ends first finds it at its failed
  // push.
  spawn_task(task_executor, send_initial_inventory_task(sender, actions));
  auto user_inventory_interval = std::make_shared<std::atomic<std::uint64_t>>(24);
  TaskHandle initial_user_inventory =
      spawn_task(task_executor, initial_user_inventory_task(user_inventory_interval, sender, actions));
  TaskHandle periodic_user_inventory =
      spawn_task(task_executor, periodic_user_inventory_task(user_inventory_interval, sender,
                                                             timings.user_inventory_check_interval, actions));

  tunnel::TunnelSlot tunnel;
  RequestTaskLimits limits;
  std::deque<OutboundFrame> deferred;
  DeferringReplies replies(*queue, deferred);
  io->touch();

  std::minstd_rand rng(std::random_device{}());
  std::optional<Status> outcome;
  while (!outcome) {
    const auto deadline = io->last_activity() + timings.silence_limit;
    io->start_read();
    bool handled = false;
    bool large_sent = false;
    const unsigned first = static_cast<unsigned>(rng() % 3);
    for (unsigned k = 0; k < 3 && !handled; ++k) {
      switch ((first + k) % 3) {
        case 0: {  // outbound
          // Once the server's close frame is in, only that frame is left to
          // take: writes would fail and turn its orderly end into an error.
          if (io->connection().close_received()) break;
          std::optional<OutboundFrame> frame;
          if (!deferred.empty()) {
            frame.emplace(std::move(deferred.front()));
            deferred.pop_front();
          } else {
            frame = queue->try_pop();
          }
          if (!frame) break;
          handled = true;
          if (!frame->text.ok()) {
            outcome = std::move(frame->text).error();
            break;
          }
          const protocol::SplitText& text = *frame->text;
          Status written = co_await io->write_message(text, timings.silence_limit);
          if (io->write_stalled()) {
            outcome = silence_timeout(timings);
            break;
          }
          if (!written.ok()) {
            // A write cut short by the server's close frame: the frame
            // itself, which the read under way delivers, ends the session.
            if (!io->connection().close_received()) outcome = std::move(written);
            break;
          }
          frame->log_sent();
          // Small messages behind it (heartbeats, a slow server's backlog)
          // do not hold the release back; a large one still queued does.
          large_sent = frame->large() && queue->large_messages() == 0 &&
                       std::none_of(deferred.begin(), deferred.end(), [](const OutboundFrame& f) { return f.large(); });
          break;
        }
        case 1: {  // incoming
          std::optional<IncomingItem> item = io->take_incoming();
          if (!item) break;
          handled = true;
          switch (item->kind) {
            case IncomingItem::Kind::Text: {
              SessionContext context{item->data, sender,  replies,       tunnel, running, state, user_inventory_interval,
                                     actions,    task_executor, limits};
              if (Status handled_ok = co_await handle_server_message(context); !handled_ok.ok())
                logging::error(kTarget, "Error handling message: {}", handled_ok.error().message());
              break;
            }
            case IncomingItem::Kind::Binary:
              logging::warn(kTarget, "Received unexpected binary message");
              break;
            case IncomingItem::Kind::Close:
              logging::info(kTarget, "Server closed connection: {}", debug_close(item->close));
              outcome = ok_status();
              break;
            case IncomingItem::Kind::Error:
              logging::error(kTarget, "WebSocket error: {}", item->error);
              outcome = Error(item->error);
              break;
            case IncomingItem::Kind::End: {
              // Nothing more will come: waiting on for the silence limit
              // would only delay the reconnection. (The server's close frame
              // may have come as the answer to auth.)
              const char* why = io->connection().close_received() ? "Connection already closed by the server"
                                                                   : "Connection reset without closing handshake";
              logging::error(kTarget, "WebSocket error: {}", why);
              outcome = Error(why);
              break;
            }
          }
          break;
        }
        default: {  // silence
          if (SessionIo::Clock::now() < deadline) break;
          handled = true;
          outcome = silence_timeout(timings);
          break;
        }
      }
    }
    // Large messages (a log upload, a big result) leave their memory with
    // the allocator once sent; it goes back when the last of them has gone.
    // The loop does not wait for the release, which may take a while.
    if (large_sent) platform::release_free_memory_soon();
    if (!handled) co_await io->wait_until(deadline);
  }

  // First of all, before a running task's end can hand its place on: what
  // still waits for a place never starts once its session is over.
  limits.close();
  metrics_task.abort();
  network_task.abort();
  heartbeat.abort();
  log_upload.abort();
  checks_poll.abort();
  // A collection of an ended session would stamp the time and reach no
  // server: the next session's own tasks take over.
  initial_user_inventory.abort();
  periodic_user_inventory.abort();
  {
    auto connected = co_await state->connected.write();
    *connected = false;
  }
  co_await running->end_session();
  tunnel::force_close_tunnel_session(tunnel);
  queue->close();
  io->close();
  co_return std::move(*outcome);
}

}  // namespace

asio::awaitable<Status> run_websocket_session(std::shared_ptr<AgentState> state, SessionOptions options) {
  if (options.data_dir.empty()) options.data_dir = platform::data_dir();
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, session_body(std::move(state), std::move(options), strand),
                                    asio::use_awaitable);
}

}  // namespace kestrum::transport
