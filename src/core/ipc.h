// The tray pipe: the tray program asks for the agent's status and the
// server's tray policy and may subscribe to connection changes, in lines of
// JSON (one request or reply per line).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/timings.h"
#include "platform/error.h"
#include "platform/local_pipe.h"

namespace kestrum {
struct AgentState;
namespace protocol {
struct ConfigUpdatePayload;
}
}  // namespace kestrum

namespace kestrum::ipc {

inline constexpr std::string_view kPipeName = "kestrum-agent";
// A request line longer than this ends the client's connection.
inline constexpr std::size_t kMaxRequestLine = 64 * 1024;
// A subscriber with more connection changes than this waiting to be written
// (it reads nothing) is dropped, so that no client can make the agent keep
// changes without bound. An unsubscribed client keeps at most this many of
// the latest changes for its next subscribe, and is not dropped for them.
inline constexpr std::size_t kMaxUpdatesBehind = 64;
// What a log line shows of a request that cannot be read, with the reader's
// text about it, in characters.
inline constexpr std::size_t kLoggedRequestChars = 200;
// The client whose requests of this count could not be read is dropped: a
// tray sends well-formed requests, and each bad one costs a log line.
inline constexpr std::size_t kMaxBadRequests = 10;
// The most tray clients connected at once. A tray runs in each interactive
// session, so a handful is normal; each held connection costs memory, and a
// client beyond the cap is closed at once.
inline constexpr std::size_t kMaxTrayClients = 256;
// Lines about unreadable requests, across all clients, in each of the
// timings' tray_log_window.
inline constexpr std::size_t kBadRequestLinesPerWindow = 10;
// Clients that leave the allocator this many connections' worth of freed
// memory: once most of them have gone, it is handed back to the system.
inline constexpr std::size_t kClientBurst = 32;

// At most `lines` log lines of one kind in each window (from the first line
// of the window). The lines beyond are counted, not written; the first line
// allowed after them learns how many there were, to say so. Shared by the
// tasks of every client.
class LogBudget {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  LogBudget(std::size_t lines, std::chrono::milliseconds window,
            Now now = [] { return std::chrono::steady_clock::now(); });

  // Whether a line may be written now; if so, `held_back` is the count of
  // lines refused since the last one allowed.
  bool take(std::size_t& held_back);

 private:
  const std::size_t lines_;
  const std::chrono::milliseconds window_;
  const Now now_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> window_start_;
  std::size_t taken_ = 0;
  std::size_t held_back_ = 0;
};

enum class IpcRequest { GetStatus, GetPolicy, ForceCheckin, StopAgent, Subscribe, Unsubscribe, Ping };

// Reads one stripped, non-empty line. The error's message is the reader's
// text with its position ("... at line 1 column 5").
Result<IpcRequest> parse_ipc_request(std::string_view line);

struct AgentStatus {
  bool connected = false;
  std::optional<std::string> last_checkin;  // never known
  std::string server_url;
  std::string agent_version;
  std::string device_id;  // empty while the server has assigned none
  std::string hostname;
  std::optional<std::string> error;
};

struct TrayPolicy {
  bool enabled = true;
  bool show_status = true;
  bool show_info = true;
  bool allow_force_checkin = true;
  bool allow_view_logs = true;
  bool allow_open_dashboard = true;
  bool allow_stop_agent = false;
  std::optional<std::string> dashboard_url;
  std::optional<std::string> tooltip_text;  // never set
  std::optional<std::string> custom_icon;   // never set
};

struct StatusReply {
  AgentStatus status;
};
struct PolicyReply {
  TrayPolicy policy;
};
struct OkReply {};
struct PongReply {};
struct ErrorReply {
  std::string message;
};
struct StatusUpdate {
  AgentStatus status;
};
using IpcResponse = std::variant<StatusReply, PolicyReply, OkReply, PongReply, ErrorReply, StatusUpdate>;

// Compact JSON, without the line feed.
std::string serialize_ipc_response(const IpcResponse& response);

boost::asio::awaitable<AgentStatus> build_agent_status(AgentState& state, bool connected);
TrayPolicy build_tray_policy(const protocol::ConfigUpdatePayload& server_config);

// One client's conversation, until the client leaves or a write fails
// (success) or a read fails (the error).
// A write that does not finish within the timings' tray_write_timeout ends
// the conversation as a failed write.
// Lines about unreadable requests draw on `bad_request_log` (the server
// shares one among all its clients); without it the conversation has a
// budget of its own.
boost::asio::awaitable<Status> handle_ipc_client(platform::LocalStream stream, std::shared_ptr<AgentState> state,
                                                 Timings timings = default_timings(),
                                                 std::shared_ptr<LogBudget> bad_request_log = nullptr);

// Serves the tray pipe for as long as the task runs: an instance that cannot
// be created or waited on is logged and tried again after the timings'
// pause. It returns only when the pipe's name cannot be taken at all, with
// that error. At most kMaxTrayClients are served at once; one more is closed
// as soon as it has connected.
boost::asio::awaitable<Status> run_ipc_server(std::shared_ptr<AgentState> state, Timings timings = default_timings());

// The foreground run's task around run_ipc_server.
boost::asio::awaitable<void> console_ipc_server_task(std::shared_ptr<AgentState> state);

}  // namespace kestrum::ipc
