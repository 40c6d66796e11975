/*
 * Builds in-process agent sessions for tests. A fixture owns a runtime, a fresh temporary data
 * folder and one shared set of session actions whose network-state and device-id lookups return
 * fixed values. make_state points a new agent state at a server URL. options bundles fast timings,
 * that folder, those actions and the shared test CA. start spawns the websocket session coroutine
 * on the runtime and returns a future for its final status. ConnectedSession chains these against
 * its own fake server and waits for the first network_state frame before a test goes on.
 */
#include "telemetry/collector.h"
#include "session_fixture.h"

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "entry/session_wiring.h"
#include "telemetry/network.h"

namespace kestrum::test {

// Each wait is cut to tens or hundreds of milliseconds, or a few seconds for the auth, silence and
// websocket-close limits, so a test sees several heartbeats and reconnect steps within a short
// run.
Timings fast_session_timings() {
  Timings t;
  t.auth_timeout = 2s;
  t.silence_limit = 5s;
  t.heartbeat_interval = 100ms;
  t.network_watch_interval = 50ms;
  t.checks_poll_delay = 50ms;
  t.checks_poll_interval = 100ms;
  t.websocket_close_timeout = 2s;
  t.metrics_cpu_pause = 1ms;
  t.reconnect_step = 10ms;
  t.reconnect_base = 50ms;
  t.reconnect_cap = 500ms;
  t.reconnect_stable_session = 10s;
  return t;
}

protocol::NetworkStatePayload fixed_network_state(const std::string& address) {
  protocol::NetworkStatePayload state;
  // The hash comes from metrics::network_state_hash over exactly these interfaces, so it matches
  // what that function gives for this one-interface list.
  state.interfaces.push_back({"Ethernet", "00:15:5D:01:02:03", {address}, {}, {"192.0.2.0/24"}});
  state.state_hash = metrics::network_state_hash(state.interfaces);
  state.timestamp = protocol::Timestamp::now();
  return state;
}

SessionFixture::SessionFixture() {
  char tmpl[] = "/tmp/kestrum-session-XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl in place, giving each fixture a folder of its own.
  data_dir_ = ::mkdtemp(tmpl);
  // The actions begin as the defaults and only the two lookups below are replaced. options() hands
  // out this same shared pointer, so changes a test makes through actions() before start reach the
  // session.
  actions_ = std::make_shared<transport::SessionActions>(transport::default_session_actions());
  actions_->collect_network_state = [] { return fixed_network_state(); };
  actions_->resolve_device_id = [] { return std::string("device-under-test"); };
}

SessionFixture::~SessionFixture() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(data_dir_, ec);
}

std::shared_ptr<AgentState> SessionFixture::make_state(const std::string& url, const std::string& api_key,
                                                       std::optional<std::string> hostname_override) {
  AgentConfig config;
  config.server.url = url;
  config.server.api_key = api_key;
  config.server.hostname_override = std::move(hostname_override);
  // The metrics collector gets the same fast timings as the session.
  return std::make_shared<AgentState>(config, std::make_unique<metrics::MetricsCollector>(fast_session_timings()));
}

transport::SessionOptions SessionFixture::options() {
  transport::SessionOptions o;
  o.timings = fast_session_timings();
  o.data_dir = data_dir_;
  o.actions = actions_;
  // Trusting the process-wide test CA lets TLS to a fake server that uses certificates signed by
  // it verify.
  o.tls.extra_ca_files = {shared_test_ca().cert_file};
  return o;
}

std::future<Status> SessionFixture::start(std::shared_ptr<AgentState> state, transport::SessionOptions options) {
  // The promise is shared because the completion handler is copied into the spawn and outlives
  // this call.
  auto promise = std::make_shared<std::promise<Status>>();
  std::future<Status> future = promise->get_future();
  boost::asio::co_spawn(runtime_.context(), transport::run_websocket_session(std::move(state), std::move(options)),
                        [promise](std::exception_ptr e, Status status) {
                          // An exception that escapes the session coroutine is rethrown by the
                          // future's get().
                          if (e)
                            promise->set_exception(e);
                          else
                            promise->set_value(std::move(status));
                        });
  return future;
}

// With allow_exceptions false, text that is not JSON yields a discarded value instead of throwing.
nlohmann::json json_of(const ReceivedFrame& frame) { return nlohmann::json::parse(frame.data, nullptr, false); }

std::vector<std::string> types_of(const std::vector<ReceivedFrame>& frames, int connection) {
  std::vector<std::string> out;
  for (const ReceivedFrame& f : frames)
    if (f.kind == FrameKind::Text && f.connection == connection) out.push_back(FakeServer::type_of(f.data));
  return out;
}

std::optional<Status> wait_result(std::future<Status>& future, std::chrono::milliseconds limit) {
  // On timeout the future is left untouched and can be waited on again; otherwise get() consumes
  // it.
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

void ConnectedSession::connect(Timings timings) {
  state_ = make_state(server_.ws_url());
  transport::SessionOptions o = options();
  // The caller's timings replace the fast defaults that options() set.
  o.timings = timings;
  done_ = start(state_, o);
  // If no network_state frame arrives on connection 1 within 5 s, the assertion returns from
  // connect only, and the calling test keeps running unless it checks for fatal failures.
  ASSERT_TRUE(server_.wait_for_type("network_state", 1, 5s));
}

void ConnectedSession::end() {
  // With the server's side closed, the session must finish within 5 s.
  server_.close();
  ASSERT_TRUE(wait_result(done_, 5s).has_value());
}

std::vector<nlohmann::json> ConnectedSession::payloads(const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const ReceivedFrame& f : server_.texts_of_type(type)) out.push_back(json_of(f)["payload"]);
  return out;
}

}  // namespace kestrum::test
