#include "core/ipc.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging.h"
#include "platform/memory.h"
#include "platform/host.h"
#include "platform/utf8.h"
#include "protocol/config_update.h"
#include "protocol/json_writer.h"
#include "protocol/record.h"
#include "core/state.h"
#include "core/version.h"

namespace kestrum::ipc {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "kestrum_agent::ipc::server";

// What the handler of one connection waits for: the client's next line (or
// the end of its input), or a connection change pushed by another task.
struct Event {
  enum class Kind { Line, Push, Closed, ReadFailed, TooLong };
  Kind kind = Kind::Closed;
  std::string text;  // the line (Line), the error (ReadFailed)
  bool connected = false;  // Push
};

// The state of one connection shared by its handler and its line reader.
// Both run on the stream's strand; pushes arrive from any thread.
class Connection final : public StatusSink, public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(platform::LocalStream s)
      : stream(std::move(s)),
        events(stream.executor(), std::numeric_limits<std::size_t>::max()),
        line_taken(stream.executor(), 1) {}

  // A change counts as behind from here until the handler has written it or,
  // for an unsubscribed client, held it back; one more than the bound drops
  // the client: its queue closes, and so does its stream, which ends a write
  // it may be stuck in.
  bool try_send(bool connected) override {
    if (behind.fetch_add(1) >= kMaxUpdatesBehind) {
      if (!fell_behind.exchange(true)) {
        events.close();
        asio::post(stream.executor(), [self = shared_from_this()] { self->stream.close(); });
      }
      return false;
    }
    return events.try_send(error_code{}, Event{Event::Kind::Push, {}, connected});
  }
  bool is_closed() const override { return !events.is_open(); }

  std::atomic<std::size_t> behind{0};
  std::atomic<bool> fell_behind{false};
  platform::LocalStream stream;
  asio::experimental::concurrent_channel<void(error_code, Event)> events;
  // The handler's signal that it is done with the last line: the reader
  // receives no more than one line ahead of the replies.
  asio::experimental::channel<void(error_code)> line_taken;
};

// Reads the client's input into lines. The bytes of a line that has only
// partly arrived stay here whatever the handler does meanwhile.
asio::awaitable<void> read_lines(std::shared_ptr<Connection> conn) {
  // (Events are built as named values before each co_await: GCC 12 destroys
  // a braced temporary inside a co_await expression twice.)
  const auto send = [&conn](Event::Kind kind, std::string text = {}) -> asio::awaitable<bool> {
    Event event;
    event.kind = kind;
    event.text = std::move(text);
    const error_code no_error;
    const std::tuple<error_code> sent =
        co_await conn->events.async_send(no_error, std::move(event), asio::as_tuple(asio::use_awaitable));
    co_return !std::get<0>(sent);
  };
  const auto hand_on = [&](std::string line) -> asio::awaitable<bool> {
    if (!platform::is_valid_utf8(line)) {
      co_await send(Event::Kind::ReadFailed, "stream did not contain valid UTF-8");
      co_return false;
    }
    if (!co_await send(Event::Kind::Line, std::move(line))) co_return false;
    const std::tuple<error_code> taken = co_await conn->line_taken.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !std::get<0>(taken);
  };

  std::string pending;
  char chunk[4096];
  for (;;) {
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      if (nl > kMaxRequestLine) {
        co_await send(Event::Kind::TooLong);
        co_return;
      }
      std::string line = pending.substr(0, nl + 1);
      pending.erase(0, nl + 1);
      if (!co_await hand_on(std::move(line))) co_return;
    }
    if (pending.size() > kMaxRequestLine) {
      co_await send(Event::Kind::TooLong);
      co_return;
    }
    Result<std::size_t> n = co_await conn->stream.read_some(chunk);
    if (!n) {
      co_await send(Event::Kind::ReadFailed, n.error().message());
      co_return;
    }
    if (*n == 0) {
      // A last line without its line feed still counts.
      if (!pending.empty() && !co_await hand_on(std::move(pending))) co_return;
      co_await send(Event::Kind::Closed);
      co_return;
    }
    pending.append(chunk, *n);
  }
}

asio::awaitable<Status> write_ipc_response(platform::LocalStream& stream, const IpcResponse& response) {
  std::string buffer = serialize_ipc_response(response);
  buffer.push_back('\n');
  co_return co_await stream.write_all(buffer);
}

asio::awaitable<bool> read_connected(AgentState& state) {
  auto guard = co_await state.connected.read();
  co_return *guard;
}

asio::awaitable<void> remove_closed_subscribers(AgentState& state) {
  auto subscribers = co_await state.status_subscribers.write();
  std::erase_if(*subscribers, [](const StatusSender& s) { return s->is_closed(); });
}

// The clients connected at once, counted from their connection to the end
// of their task.
class ClientCount {
 public:
  // Whether one more may be served; if so it counts from now.
  bool enter() {
    const std::lock_guard lock(mutex_);
    if (count_ >= kMaxTrayClients) return false;
    peak_ = std::max(peak_, ++count_);
    return true;
  }
  // Whether the memory of the clients gone should be handed back now: a
  // burst of them has left its freed memory with the allocator, which keeps
  // it for reuse for good. Once most of the burst has gone (a tray that stays
  // connected does not hold this back), and not again for every one that
  // leaves after.
  bool leave() {
    const std::lock_guard lock(mutex_);
    --count_;
    if (peak_ < kClientBurst || count_ * 4 > peak_) return false;
    peak_ = count_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::size_t count_ = 0;
  std::size_t peak_ = 0;  // since memory was last handed back
};

asio::awaitable<void> client_task(platform::LocalStream stream, std::shared_ptr<AgentState> state,
                                  Timings timings, std::shared_ptr<LogBudget> bad_request_log,
                                  std::shared_ptr<ClientCount> clients) {
  Status outcome =
      co_await handle_ipc_client(std::move(stream), std::move(state), std::move(timings), std::move(bad_request_log));
  if (!outcome) logging::warn(kTarget, "IPC connection ended: {}", outcome.error().message());
  if (clients->leave()) platform::release_free_memory_soon();
}

}  // namespace

LogBudget::LogBudget(std::size_t lines, std::chrono::milliseconds window, Now now)
    : lines_(lines), window_(window), now_(std::move(now)) {}

bool LogBudget::take(std::size_t& held_back) {
  const auto now = now_();
  const std::lock_guard lock(mutex_);
  if (!window_start_ || now - *window_start_ >= window_) {
    window_start_ = now;
    taken_ = 0;
  }
  if (taken_ >= lines_) {
    ++held_back_;
    return false;
  }
  ++taken_;
  held_back = std::exchange(held_back_, 0);
  return true;
}

asio::awaitable<AgentStatus> build_agent_status(AgentState& state, bool connected) {
  AgentStatus status;
  status.connected = connected;
  status.server_url = state.config.server.url;
  status.agent_version = agent_version();
  {
    auto id = co_await state.agent_id.read();
    if (*id) status.device_id = (*id)->to_string();
  }
  const std::string host = platform::host_name();
  status.hostname = host.empty() ? "unknown" : platform::to_utf8_lossy(host);
  if (!connected) status.error = "Not connected to server";
  co_return status;
}

TrayPolicy build_tray_policy(const protocol::ConfigUpdatePayload& server_config) {
  TrayPolicy policy;
  if (!server_config.tray) return policy;
  const protocol::TrayConfigUpdate& tray = *server_config.tray;
  policy.enabled = tray.enabled.value_or(true);
  policy.show_status = tray.show_status.value_or(true);
  policy.show_info = tray.show_info.value_or(true);
  policy.allow_force_checkin = tray.allow_force_checkin.value_or(true);
  policy.allow_view_logs = tray.allow_view_logs.value_or(true);
  policy.allow_open_dashboard = tray.allow_open_dashboard.value_or(true);
  policy.allow_stop_agent = tray.allow_stop_agent.value_or(false);
  policy.dashboard_url = tray.dashboard_url;
  return policy;
}

asio::awaitable<Status> handle_ipc_client(platform::LocalStream stream, std::shared_ptr<AgentState> state,
                                          Timings timings, std::shared_ptr<LogBudget> bad_request_log) {
  if (!bad_request_log)
    bad_request_log = std::make_shared<LogBudget>(kBadRequestLinesPerWindow, timings.tray_log_window);
  // Lines about unreadable requests: a client that connects again after
  // each drop must not fill the disk with them either. Whether the line was
  // written.
  const auto log_bad_request = [&bad_request_log](auto write_line) {
    std::size_t held_back = 0;
    if (!bad_request_log->take(held_back)) return false;
    if (held_back > 0) logging::warn(kTarget, "IPC: {} lines about unreadable requests were not logged", held_back);
    write_line();
    return true;
  };
  auto conn = std::make_shared<Connection>(std::move(stream));
  asio::co_spawn(co_await asio::this_coro::executor, read_lines(conn), asio::detached);

  // A write the client does not take in time is cut short by closing the
  // stream. The limit's handler runs on the connection's strand, as this does.
  asio::steady_timer write_limit(conn->stream.executor());
  bool writing = false;
  bool timed_out = false;
  const auto write = [&](const IpcResponse& response) -> asio::awaitable<Status> {
    writing = true;
    write_limit.expires_after(timings.tray_write_timeout);
    write_limit.async_wait([&writing, &timed_out, conn](error_code ec) {
      if (ec || !writing) return;
      timed_out = true;
      conn->stream.close();
    });
    Status written = co_await write_ipc_response(conn->stream, response);
    writing = false;
    write_limit.cancel();
    if (!written && timed_out)
      written = Error(fmt::format("the client took nothing for {} ms", timings.tray_write_timeout.count()));
    co_return written;
  };

  // A subscription registers the connection once, however often the client
  // asks; unsubscribing only holds the changes back until it subscribes again.
  bool registered = false;
  bool subscribed = false;
  std::deque<bool> held_back;
  Status outcome;

  std::size_t bad_requests = 0;

  // `queued`: the change came from the queue and counts as behind until it
  // is written; a held-back one stopped counting when it was held.
  const auto push = [&](bool connected, bool queued) -> asio::awaitable<bool> {
    AgentStatus status = co_await build_agent_status(*state, connected);
    const IpcResponse update = StatusUpdate{std::move(status)};
    Status written = co_await write(update);
    if (queued) conn->behind.fetch_sub(1);
    if (!written && !conn->fell_behind)
      logging::warn(kTarget, "IPC write error (subscriber push): {}", written.error().message());
    co_return written.ok();
  };

  for (bool more = true; more;) {
    if (subscribed && !held_back.empty()) {
      const bool value = held_back.front();
      held_back.pop_front();
      more = co_await push(value, false);
      continue;
    }
    std::tuple<error_code, Event> received = co_await conn->events.async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(received)) break;
    Event& event = std::get<1>(received);
    switch (event.kind) {
      case Event::Kind::Push:
        if (subscribed) {
          more = co_await push(event.connected, true);
          continue;
        }
        // Nothing is written to a client that unsubscribed, so it is not
        // behind; it finds the latest changes when it subscribes again.
        held_back.push_back(event.connected);
        if (held_back.size() > kMaxUpdatesBehind) held_back.pop_front();
        conn->behind.fetch_sub(1);
        continue;
      case Event::Kind::Closed:
        more = false;
        continue;
      case Event::Kind::ReadFailed:
        outcome = Error(std::move(event.text));
        more = false;
        continue;
      case Event::Kind::TooLong:
        logging::error(kTarget, "IPC: request line longer than {} bytes; closing the connection", kMaxRequestLine);
        more = false;
        continue;
      case Event::Kind::Line:
        break;
    }

    const std::string_view line = platform::trim_unicode_space(event.text);
    if (line.empty()) {
      conn->line_taken.try_send(error_code{});
      continue;
    }
    Result<IpcRequest> request = parse_ipc_request(line);
    if (!request) {
      // The reader's text may quote the line, so the two are cut together:
      // a client must not fill the disk with what it sends.
      const std::string& reason = request.error().message();
      const bool logged = log_bad_request([&] {
        logging::error(kTarget, "IPC: failed to parse request: {}",
                       platform::first_chars(fmt::format("{} \u2014 {}", reason, line), kLoggedRequestChars));
      });
      // A failed write shows at the next read.
      const IpcResponse reply = ErrorReply{fmt::format("Parse error: {}", reason)};
      (void)co_await write(reply);
      if (++bad_requests >= kMaxBadRequests) {
        // Told with the line of the last of them, or not at all.
        if (logged) logging::warn(kTarget, "IPC: {} requests could not be read; connection closed", bad_requests);
        break;
      }
      conn->line_taken.try_send(error_code{});
      continue;
    }

    IpcResponse response = OkReply{};
    switch (*request) {
      case IpcRequest::GetStatus: {
        const bool connected = co_await read_connected(*state);
        AgentStatus status = co_await build_agent_status(*state, connected);
        response = StatusReply{std::move(status)};
        break;
      }
      case IpcRequest::GetPolicy: {
        // Built under the lock, written after its release: a client that does
        // not read must not hold back the session's next update.
        auto server_config = co_await state->server_config.read();
        response = PolicyReply{build_tray_policy(*server_config)};
        break;
      }
      case IpcRequest::ForceCheckin:
      case IpcRequest::StopAgent:
        // The policy is the tray's to apply; the agent changes nothing.
        response = OkReply{};
        break;
      case IpcRequest::Subscribe: {
        if (!registered) {
          auto subscribers = co_await state->status_subscribers.write();
          subscribers->push_back(conn);
          registered = true;
        }
        subscribed = true;
        const bool connected = co_await read_connected(*state);
        AgentStatus status = co_await build_agent_status(*state, connected);
        response = StatusReply{std::move(status)};
        break;
      }
      case IpcRequest::Unsubscribe:
        subscribed = false;
        response = OkReply{};
        break;
      case IpcRequest::Ping:
        response = PongReply{};
        break;
    }
    Status written = co_await write(response);
    if (!written) {
      if (!conn->fell_behind) logging::warn(kTarget, "IPC request handler error: {}", written.error().message());
      break;
    }
    conn->line_taken.try_send(error_code{});
  }

  if (conn->fell_behind)
    logging::warn(kTarget, "IPC: tray subscriber fell more than {} updates behind; connection closed",
                  kMaxUpdatesBehind);
  // Closing the channel makes this client's sender fail, so it leaves the
  // list here rather than at the next change.
  conn->events.close();
  conn->line_taken.close();
  conn->stream.close();
  if (registered) co_await remove_closed_subscribers(*state);
  co_return outcome;
}

asio::awaitable<Status> run_ipc_server(std::shared_ptr<AgentState> state, Timings timings) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Result<platform::LocalPipeServer> server = platform::LocalPipeServer::open(ex, kPipeName);
  if (!server) co_return std::move(server).error();
  logging::info(kTarget, "IPC server listening on {}", server->address());
  const std::chrono::milliseconds retry_pause = timings.local_pipe_retry_pause;
  auto bad_request_log = std::make_shared<LogBudget>(kBadRequestLinesPerWindow, timings.tray_log_window);
  auto refusal_log = std::make_shared<LogBudget>(1, timings.tray_log_window);
  auto clients = std::make_shared<ClientCount>();
  // Each client's reads, writes and handler run on the strand of its stream.
  const auto on_client = [state, timings, bad_request_log, refusal_log, clients](platform::LocalStream stream) {
    if (!clients->enter()) {
      stream.close();
      std::size_t held_back = 0;
      if (refusal_log->take(held_back))
        logging::warn(kTarget, "IPC: {} tray clients are connected, the most served at once; {} more closed",
                      kMaxTrayClients, held_back + 1);
      return;
    }
    logging::info(kTarget, "IPC: tray client connected");
    const asio::any_io_executor client_executor = stream.executor();
    asio::co_spawn(client_executor, client_task(std::move(stream), state, timings, bad_request_log, clients),
                   asio::detached);
  };
  const auto on_failure = [](const Error& failure) {
    logging::error(kTarget, "IPC server error: {}", failure.message());
  };
  co_await platform::serve_local_pipe(*server, retry_pause, on_client, on_failure);
  co_return Error("IPC server stopped");
}

asio::awaitable<void> console_ipc_server_task(std::shared_ptr<AgentState> state) {
  Status outcome = co_await run_ipc_server(std::move(state));
  if (!outcome) logging::error("kestrum_agent", "IPC server error: {}", outcome.error().message());
}

}  // namespace kestrum::ipc

// ------------------------------------------------------------ wire forms

namespace kestrum::ipc {

namespace {

// The request as the protocol reader sees it: an adjacently tagged enum whose
// seven variants carry nothing.
struct GetStatusRequest {};
struct GetPolicyRequest {};
struct ForceCheckinRequest {};
struct StopAgentRequest {};
struct SubscribeRequest {};
struct UnsubscribeRequest {};
struct PingRequest {};
struct WireRequest {
  std::variant<GetStatusRequest, GetPolicyRequest, ForceCheckinRequest, StopAgentRequest, SubscribeRequest,
               UnsubscribeRequest, PingRequest>
      value;
};

}  // namespace
}  // namespace kestrum::ipc

namespace kestrum::protocol {

constexpr auto describe(Type<ipc::WireRequest>) {
  using E = ipc::WireRequest;
  return adjacently_tagged<E>(
      "IpcRequest", "type", "payload", adj_unit<E, ipc::GetStatusRequest>("get_status", "GetStatus"),
      adj_unit<E, ipc::GetPolicyRequest>("get_policy", "GetPolicy"),
      adj_unit<E, ipc::ForceCheckinRequest>("force_checkin", "ForceCheckin"),
      adj_unit<E, ipc::StopAgentRequest>("stop_agent", "StopAgent"),
      adj_unit<E, ipc::SubscribeRequest>("subscribe", "Subscribe"),
      adj_unit<E, ipc::UnsubscribeRequest>("unsubscribe", "Unsubscribe"),
      adj_unit<E, ipc::PingRequest>("ping", "Ping"));
}

constexpr auto describe(Type<ipc::AgentStatus>) {
  using T = ipc::AgentStatus;
  return record<T>("AgentStatus", req("connected", &T::connected), opt("last_checkin", &T::last_checkin),
                   req("server_url", &T::server_url), req("agent_version", &T::agent_version),
                   req("device_id", &T::device_id), req("hostname", &T::hostname), opt("error", &T::error));
}

constexpr auto describe(Type<ipc::TrayPolicy>) {
  using T = ipc::TrayPolicy;
  return record<T>("TrayPolicy", req("enabled", &T::enabled), req("show_status", &T::show_status),
                   req("show_info", &T::show_info), req("allow_force_checkin", &T::allow_force_checkin),
                   req("allow_view_logs", &T::allow_view_logs),
                   req("allow_open_dashboard", &T::allow_open_dashboard),
                   req("allow_stop_agent", &T::allow_stop_agent), opt("dashboard_url", &T::dashboard_url),
                   opt("tooltip_text", &T::tooltip_text), opt("custom_icon", &T::custom_icon));
}

}  // namespace kestrum::protocol

namespace kestrum::ipc {

Result<IpcRequest> parse_ipc_request(std::string_view line) {
  Result<WireRequest> wire = protocol::read_json<WireRequest>(line);
  if (!wire) return std::move(wire).error();
  // The variants are declared in the order of IpcRequest.
  return static_cast<IpcRequest>(wire->value.index());
}

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

template <class T>
void append_envelope(std::string& out, std::string_view type, const T& payload) {
  out.append("{\"type\":");
  protocol::json::append_string(out, type);
  out.append(",\"payload\":");
  out.append(protocol::write_json(payload));
  out.push_back('}');
}

void append_unit(std::string& out, std::string_view type) {
  out.append("{\"type\":");
  protocol::json::append_string(out, type);
  out.push_back('}');
}

struct ErrorPayload {
  std::string message;
};

}  // namespace
}  // namespace kestrum::ipc

namespace kestrum::protocol {
constexpr auto describe(Type<ipc::ErrorPayload>) {
  using T = ipc::ErrorPayload;
  return record<T>("ErrorPayload", req("message", &T::message));
}
}  // namespace kestrum::protocol

namespace kestrum::ipc {

std::string serialize_ipc_response(const IpcResponse& response) {
  std::string out;
  std::visit(Overloaded{
                 [&](const StatusReply& r) { append_envelope(out, "status", r.status); },
                 [&](const PolicyReply& r) { append_envelope(out, "policy", r.policy); },
                 [&](const OkReply&) { append_unit(out, "ok"); },
                 [&](const PongReply&) { append_unit(out, "pong"); },
                 [&](const ErrorReply& r) { append_envelope(out, "error", ErrorPayload{r.message}); },
                 [&](const StatusUpdate& r) { append_envelope(out, "status_update", r.status); },
             },
             response);
  return out;
}

}  // namespace kestrum::ipc
