// In-process sessions against the fake server: a runtime, an agent state
// pointing at the server, fast timings, and a private data folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/async_lock.h"
#include "core/config.h"
#include "platform/error.h"
#include "fake_server.h"
#include "core/runtime.h"
#include "core/state.h"
#include "session/session_actions.h"
#include "session/websocket.h"

namespace kestrum::test {

using namespace std::chrono_literals;

// Milliseconds for everything that the session waits on.
Timings fast_session_timings();

// A fixed network state: one interface, a known hash.
protocol::NetworkStatePayload fixed_network_state(const std::string& address = "192.0.2.10");

class SessionFixture {
 public:
  SessionFixture();
  ~SessionFixture();

  Runtime& runtime() { return runtime_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  std::shared_ptr<AgentState> make_state(const std::string& url, const std::string& api_key = "test-api-key",
                                         std::optional<std::string> hostname_override = std::nullopt);
  // Fast timings, the private data folder, a fixed network state and device
  // id; the other actions are the subsystems' own.
  transport::SessionOptions options();
  transport::SessionActions& actions() { return *actions_; }

  // Starts one session on the runtime.
  std::future<Status> start(std::shared_ptr<AgentState> state, transport::SessionOptions options);

  template <typename T>
  T read(AsyncRwLock<T>& lock) {
    return runtime_.block_on([](AsyncRwLock<T>& l) -> boost::asio::awaitable<T> {
      auto guard = co_await l.read();
      co_return *guard;
    }(lock));
  }

 private:
  Runtime runtime_{3};
  std::filesystem::path data_dir_;
  std::shared_ptr<transport::SessionActions> actions_;
};

// One session connected to a fake server of its own, for tests of what the
// agent answers to the server's messages.
class ConnectedSession : public SessionFixture {
 protected:
  // Starts the session and waits for its first reports.
  void connect(Timings timings = fast_session_timings());
  // Closes the server's side and waits for the session to end.
  void end();
  // The payloads of the agent's messages of one type.
  std::vector<nlohmann::json> payloads(const std::string& type);

  FakeServer server_;
  std::shared_ptr<AgentState> state_;
  std::future<Status> done_;
};

// The parsed JSON of a frame.
nlohmann::json json_of(const ReceivedFrame& frame);
// The "type" of each text frame of one connection, in order.
std::vector<std::string> types_of(const std::vector<ReceivedFrame>& frames, int connection = 1);

// Waits for the future with a limit; nothing when it did not come.
std::optional<Status> wait_result(std::future<Status>& future, std::chrono::milliseconds limit);

}  // namespace kestrum::test
