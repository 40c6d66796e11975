#include "telemetry/checks.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "platform/host_metrics.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "platform/volumes.h"
#include "platform/system_tools.h"

namespace kestrum {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::int32_t kServiceDoesNotExist = 1060;

CheckOutcome failing(std::string message) {
  CheckOutcome o;
  o.status = "failing";
  o.message = std::move(message);
  return o;
}

asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<CheckOutcome> check_cpu(const Timings& timings) {
  const std::optional<platform::CpuTimes> before = platform::read_cpu_times();
  co_await pause(timings.check_cpu_interval);
  const std::optional<platform::CpuTimes> after = platform::read_cpu_times();
  CheckOutcome o;
  o.status = "passing";
  o.value = before && after ? static_cast<double>(platform::cpu_usage_percent(*before, *after)) : 0.0;
  o.message = fmt::format("CPU usage: {:.1f}%", *o.value);
  co_return o;
}

CheckOutcome check_memory() {
  const platform::MemoryReading m = platform::read_memory();
  CheckOutcome o;
  o.status = "passing";
  o.value = m.total == 0 ? 0.0
                         : static_cast<double>(m.total - std::min(m.available, m.total)) /
                               static_cast<double>(m.total) * 100.0;
  o.message = fmt::format("Memory usage: {:.1f}%", *o.value);
  return o;
}

std::string without_trailing_separators(std::string text) {
  while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.pop_back();
  return text;
}

CheckOutcome check_disk(const protocol::CheckPayload& check) {
  const std::string drive = check.disk_drive.value_or("/");
  const std::string wanted = platform::ascii_lower(drive);
  for (const platform::Volume& v : platform::list_volumes()) {
    const std::string mount = platform::ascii_lower(platform::path_text(v.mount_point));
    if (mount != wanted && without_trailing_separators(mount) != without_trailing_separators(wanted)) continue;
    if (v.total_bytes == 0) return failing("Drive reports 0 total space");
    CheckOutcome o;
    o.status = "passing";
    o.value = static_cast<double>(v.free_bytes) / static_cast<double>(v.total_bytes) * 100.0;
    o.message = fmt::format("Free: {:.1f}% ({} / {} bytes)", *o.value, v.free_bytes, v.total_bytes);
    return o;
  }
  return failing(fmt::format("Drive not found: {}", drive));
}

// A control character (C0, DEL or C1) in UTF-8 text.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) return true;
  }
  return false;
}

// An absent, empty or blank host: the resolver would answer an empty name
// with this machine itself. So would a name cut short at a NUL, and no host
// name holds a control character.
bool no_host(const std::optional<std::string>& host) {
  return !host || platform::trim_unicode_space(*host).empty() || has_control_character(*host);
}

asio::awaitable<CheckOutcome> check_ping(const protocol::CheckPayload& check, const Timings& timings) {
  if (no_host(check.ping_hostname)) co_return failing("No ping hostname configured");
  // ping takes a word starting with either as one of its options.
  if (const std::string_view host = platform::trim_unicode_space(*check.ping_hostname);
      host.starts_with('-') || host.starts_with('/'))
    co_return failing("Invalid ping hostname");
  const std::int32_t count = std::max(check.ping_count.value_or(5), 1);
  platform::ProcessSpec spec;
  spec.program = platform::path_text(platform::system_tool_path("ping"));
  // The host name is one argument of ping's own, never part of a shell line.
  spec.args = {"-n", std::to_string(count), "-w", "1000", *check.ping_hostname};
  spec.timeout = std::chrono::seconds(count) + timings.ping_check_margin;
  const platform::ProcessOutcome run = co_await platform::run_process(std::move(spec));
  CheckOutcome o;
  o.status = "failing";
  o.value = 0.0;
  o.exit_code = -1;
  if (run.kind == platform::ProcessOutcome::Kind::failed_to_start) {
    o.message = fmt::format("Failed to execute ping: {}", run.start_error->message());
    co_return o;
  }
  o.stdout_text = platform::output_text(run.out.bytes);
  o.message = ping_summary(*o.stdout_text);
  if (run.kind != platform::ProcessOutcome::Kind::exited) co_return o;
  o.exit_code = run.exit_code;
  if (run.exit_code == 0) {
    o.status = "passing";
    o.value = 1.0;
  }
  co_return o;
}

// Connects to one of the host's addresses. The error text of a failed
// look-up, or of the last attempt when none answers; none when connected.
asio::awaitable<std::optional<std::string>> connect_to(const std::string& host, std::uint16_t port) {
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  asio::ip::tcp::socket socket(executor);
  const asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    co_await socket.async_connect({literal, port}, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    asio::ip::tcp::resolver resolver(executor);
    const auto endpoints =
        co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && endpoints.empty()) co_return "could not resolve to any address";
    if (!ec) co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

asio::awaitable<CheckOutcome> check_port(const protocol::CheckPayload& check, const Timings& timings) {
  if (no_host(check.port_hostname)) co_return failing("No port hostname configured");
  if (!check.port_number) co_return failing("No port number configured");
  // A negative time-out (no limit at all) means the default.
  const auto timeout = check.port_timeout_seconds && *check.port_timeout_seconds >= 0
                           ? std::chrono::milliseconds(std::chrono::seconds(*check.port_timeout_seconds))
                           : timings.port_check_timeout;
  CheckOutcome o;
  o.status = "failing";
  o.value = 0.0;
  if (*check.port_number < 0 || *check.port_number > 65535) {
    o.message = "Connection refused or error: invalid port number";
    co_return o;
  }
  const auto timed_out = [&] {
    return fmt::format("Connection timed out after {}s", std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  };
  // No time at all: expired before any attempt could finish.
  if (timeout.count() == 0) {
    o.message = timed_out();
    co_return o;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto result = co_await (connect_to(*check.port_hostname, static_cast<std::uint16_t>(*check.port_number)) ||
                          timer.async_wait(asio::use_awaitable));
  if (result.index() == 1) {
    o.message = timed_out();
    co_return o;
  }
  if (const std::optional<std::string>& error = std::get<0>(result)) {
    o.message = fmt::format("Connection refused or error: {}", *error);
  } else {
    o.status = "passing";
    o.value = 1.0;
    o.message = fmt::format("Port {}/{} is open", *check.port_hostname, *check.port_number);
  }
  co_return o;
}

asio::awaitable<CheckOutcome> check_script(const protocol::CheckPayload& check, const ScriptRunner& run_script,
                                           const Timings& timings) {
  if (!check.script_body) co_return failing("No script body provided for script check");
  const std::uint64_t timeout = check.script_timeout_seconds && *check.script_timeout_seconds >= 0
                                    ? static_cast<std::uint64_t>(*check.script_timeout_seconds)
                                    : static_cast<std::uint64_t>(timings.script_check_timeout.count());
  auto call = run_script(check.script_shell.value_or("powershell"), *check.script_body,
                         check.script_args.value_or(std::vector<std::string>{}), {}, timeout);
  const ScriptOutcome run = co_await std::move(call);
  const std::vector<std::int32_t> success = check.script_success_return_codes.value_or(std::vector<std::int32_t>{0});
  const std::vector<std::int32_t> warning = check.script_warning_return_codes.value_or(std::vector<std::int32_t>{});
  auto in = [&](const std::vector<std::int32_t>& list) {
    return std::find(list.begin(), list.end(), run.exit_code) != list.end();
  };
  CheckOutcome o;
  o.status = in(success) ? "passing" : in(warning) ? "warning" : "failing";
  o.value = static_cast<double>(run.exit_code);
  o.message = fmt::format("Exit code: {}", run.exit_code);
  o.stdout_text = run.stdout_text;
  o.stderr_text = run.stderr_text;
  o.exit_code = run.exit_code;
  co_return o;
}

asio::awaitable<ServiceQuery> query_service_state(const std::string& name, const Timings& timings) {
  platform::ProcessSpec spec;
  spec.program = platform::path_text(platform::system_tool_path("sc.exe"));
  spec.args = {"query", name};
  spec.timeout = timings.service_query_timeout;
  const platform::ProcessOutcome run = co_await platform::run_process(std::move(spec));
  if (run.kind != platform::ProcessOutcome::Kind::exited) co_return classify_service_query(std::nullopt, "");
  co_return classify_service_query(run.exit_code, platform::output_text(run.out.bytes));
}

asio::awaitable<bool> start_service(const std::string& name, const Timings& timings) {
  platform::ProcessSpec spec;
  spec.program = platform::path_text(platform::system_tool_path("sc.exe"));
  spec.args = {"start", name};
  spec.timeout = timings.service_query_timeout;
  const platform::ProcessOutcome run = co_await platform::run_process(std::move(spec));
  co_return run.kind == platform::ProcessOutcome::Kind::exited && run.exit_code == 0;
}

asio::awaitable<CheckOutcome> check_service(const protocol::CheckPayload& check, const Timings& timings) {
  if (!check.service_name) co_return failing("No service name configured");
  const std::string& name = *check.service_name;
  auto outcome = [](bool passing, std::string message) {
    CheckOutcome o;
    o.status = passing ? "passing" : "failing";
    o.value = passing ? 1.0 : 0.0;
    o.exit_code = passing ? 0 : 1;
    o.message = std::move(message);
    return o;
  };
  using State = ServiceQuery::State;
  const ServiceQuery first = co_await query_service_state(name, timings);
  switch (first.state) {
    case State::Running:
      co_return outcome(true, fmt::format("Service '{}' is RUNNING", name));
    case State::NotFound:
      if (check.service_pass_if_not_exist.value_or(false))
        co_return outcome(true, fmt::format("Service '{}' not found (pass_if_not_exist=true)", name));
      co_return outcome(false, fmt::format("Service '{}' not found", name));
    case State::Other:
      co_return outcome(false, fmt::format("Service '{}' is in state: {}", name, first.other));
    case State::Stopped:
      break;
  }
  if (!check.service_restart_if_stopped.value_or(false))
    co_return outcome(false, fmt::format("Service '{}' is STOPPED", name));
  if (!co_await start_service(name, timings))
    co_return outcome(false, fmt::format("Service '{}' is STOPPED and restart failed", name));
  co_await pause(timings.service_restart_pause);
  if ((co_await query_service_state(name, timings)).state == State::Running)
    co_return outcome(true, fmt::format("Service '{}' was stopped, successfully restarted", name));
  co_return outcome(false, fmt::format("Service '{}' restart attempted but still not running", name));
}

}  // namespace

ServiceQuery classify_service_query(std::optional<std::int32_t> exit_code, std::string_view output) {
  using State = ServiceQuery::State;
  // Only the manager's own "does not exist" is a missing service: access
  // denied or a tool that cannot run must never pass as "not found".
  if (exit_code == kServiceDoesNotExist) return {State::NotFound, {}};
  if (exit_code != 0) return {State::Other, "unknown"};
  // The state line is found by its shape, "<label> : <code>  <WORD>", since
  // the label is translated but the code and its word are not; the pair must
  // agree, so that "1  KERNEL_DRIVER" of the type line is never a state. The
  // service's name and display name, which may have that shape themselves
  // (a service named "4 running"), head the block unindented, while its
  // fields are indented: only those decide.
  static constexpr std::string_view kStateWords[] = {"stopped",          "start_pending", "stop_pending", "running",
                                                     "continue_pending", "pause_pending", "paused"};
  const std::string text = platform::ascii_lower(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || (line[0] != ' ' && line[0] != '\t')) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view value =
        platform::trim_unicode_space(line.substr(colon + 1, line.find(':', colon + 1) - colon - 1));
    if (value.size() < 3 || value[0] < '1' || value[0] > '7' || (value[1] != ' ' && value[1] != '\t')) continue;
    const std::string_view word = platform::trim_unicode_space(value.substr(1));
    const int code = value[0] - '0';
    if (word != kStateWords[code - 1]) continue;
    if (code == 4) return {State::Running, {}};
    if (code == 1) return {State::Stopped, {}};
    return {State::Other, std::string(value)};
  }
  return {State::Other, "unknown"};
}

std::string ping_summary(std::string_view output) {
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    const std::string lower = platform::ascii_lower(line);
    if (lower.find("loss") != std::string::npos || lower.find("lost") != std::string::npos ||
        lower.find("packet") != std::string::npos)
      return std::string(platform::trim_unicode_space(line));
  }
  return "Ping complete";
}

namespace {

asio::awaitable<CheckOutcome> run_check_once(const protocol::CheckPayload& check, const ScriptRunner& run_script,
                                             const Timings& timings) {
  const std::string& type = check.check_type;
  if (type == "cpu") co_return co_await check_cpu(timings);
  if (type == "memory") co_return check_memory();
  if (type == "disk") co_return check_disk(check);
  if (type == "ping") co_return co_await check_ping(check, timings);
  if (type == "port") co_return co_await check_port(check, timings);
  if (type == "script") co_return co_await check_script(check, run_script, timings);
  if (type == "service") co_return co_await check_service(check, timings);
  co_return failing(fmt::format("Unknown check type: {}", type));
}

// The server asks for its checks every two minutes; a check that runs longer
// (a ping with a large count) would otherwise gain one more run, and one more
// child process, with every request. A definition already running, or still
// waiting for its place, is joined: the joining call takes no place, so a
// long check holds one place however often it is asked for and every other
// check keeps its own.
class RunsInProgress {
 public:
  asio::awaitable<std::optional<CheckOutcome>> run(const protocol::CheckPayload& check,
                                                   const ScriptRunner& run_script, const Timings& timings,
                                                   const std::optional<transport::TaskGate>& places) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    while (true) {
      std::shared_ptr<Run> run;
      std::shared_ptr<Signal> done;
      {
        std::lock_guard hold(mutex_);
        const auto same = std::find_if(runs_.begin(), runs_.end(), [&](const auto& r) { return r->check == check; });
        if (same == runs_.end()) {
          run = runs_.emplace_back(std::make_shared<Run>(check));
        } else {
          done = std::make_shared<Signal>(executor, 1);
          (*same)->waiters.push_back(done);
          run = *same;
        }
      }
      if (!done) {
        auto lead = lead_run(run, run_script, timings, places, executor);
        std::optional<CheckOutcome> outcome = co_await std::move(lead);
        co_return outcome;
      }
      const auto [ec] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) throw boost::system::system_error(ec);
      std::optional<CheckOutcome> outcome;
      {
        std::lock_guard hold(mutex_);
        outcome = run->outcome;
      }
      if (outcome) co_return std::move(*outcome);
      // The run ended without an outcome (it was aborted, or refused its
      // place): this call runs the check itself.
    }
  }

 private:
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Run {
    explicit Run(protocol::CheckPayload c) : check(std::move(c)) {}
    const protocol::CheckPayload check;
    std::optional<CheckOutcome> outcome;           // under mutex_
    std::vector<std::shared_ptr<Signal>> waiters;  // under mutex_
  };

  asio::awaitable<std::optional<CheckOutcome>> lead_run(std::shared_ptr<Run> run, const ScriptRunner& run_script,
                                                        const Timings& timings,
                                                        const std::optional<transport::TaskGate>& places,
                                                        asio::any_io_executor executor) {
    // A run dropped without being resumed (its runtime going away) only
    // leaves the list: its waiters go with the same runtime, and a signal
    // sent now would have nowhere to be delivered.
    struct Abandon {
      RunsInProgress& self;
      const std::shared_ptr<Run>& run;
      bool armed = true;
      ~Abandon() {
        if (armed) self.abandon(run);
      }
    } on_drop{*this, run};
    std::optional<transport::TaskGate::Ticket> place;
    if (places) place.emplace(transport::TaskGate(*places).enter(executor));
    std::optional<CheckOutcome> outcome;
    std::exception_ptr failure;
    try {
      bool admitted = true;
      if (place) admitted = co_await place->admitted();
      if (admitted) {
        auto once = run_check_once(run->check, run_script, timings);
        outcome = co_await std::move(once);
      }
    } catch (...) {
      // Aborted half-way: the waiters run the check themselves.
      failure = std::current_exception();
    }
    if (place) place->release();
    on_drop.armed = false;
    finish(run, outcome);
    if (failure) std::rethrow_exception(failure);
    co_return outcome;
  }

  // The run's end, on a live runtime: its outcome, if any, goes to every
  // waiter.
  void finish(const std::shared_ptr<Run>& run, const std::optional<CheckOutcome>& outcome) {
    std::vector<std::shared_ptr<Signal>> waiters;
    {
      std::lock_guard hold(mutex_);
      run->outcome = outcome;
      std::erase(runs_, run);
      waiters.swap(run->waiters);
    }
    for (const auto& w : waiters) (void)w->try_send(boost::system::error_code{});
  }

  void abandon(const std::shared_ptr<Run>& run) {
    std::lock_guard hold(mutex_);
    std::erase(runs_, run);
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Run>> runs_;
};

}  // namespace

asio::awaitable<std::optional<CheckOutcome>> run_check(protocol::CheckPayload check, ScriptRunner run_script,
                                                      const Timings& timings,
                                                      std::optional<transport::TaskGate> places) {
  // Never destroyed: at the process's exit it must not outlive, and then
  // touch, the runtime whose runs it lists.
  static RunsInProgress& runs = *new RunsInProgress;
  auto call = runs.run(check, run_script, timings, places);
  co_return co_await std::move(call);
}

}  // namespace kestrum
