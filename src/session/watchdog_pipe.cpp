/*
 * Sends one command to the watchdog service over a local pipe and reads back its one-line reply.
 * The public senders fill in default options or reply limits, then run the exchange on a new
 * strand. The exchange opens the pipe, retrying while it is busy until the open deadline, and
 * checks that the serving process is the one `expected_server` names. It then writes the command
 * line and reads the reply through read_line. read_line races a steady timer against a chunked
 * reader; the two share a LimitWatch, which the reader releases before the caller can close the
 * stream.
 */
#include "session/watchdog_pipe.h"

#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/service_manager.h"
#include "platform/system_error.h"
#include "platform/utf8.h"

namespace kestrum::watchdog_pipe {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A limit that the clock cannot add is, in effect, none.
std::chrono::milliseconds bounded(std::chrono::milliseconds limit) {
  // The cap is 262,800 hours, so a limit such as milliseconds::max() cannot overflow when the
  // timer adds it to now().
  constexpr std::chrono::milliseconds kThirtyYears = std::chrono::hours(24 * 365 * 30);
  return std::min(limit, kThirtyYears);
}

}  // namespace

namespace {

// What the read's time limit may touch of its stream. The limit's handler
// can already be queued when the line arrives, and so run after the reader
// has returned and its caller has closed and dropped the stream: once the
// reader lets go, the handler finds nothing to cancel.
class LimitWatch {
 public:
  // Holds only a pointer: the stream must stay alive until release() is called.
  explicit LimitWatch(platform::LocalStream& stream) : stream_(&stream) {}

  // The handler: ends the read in flight, not the stream, so that a line
  // that arrived in the same turn is still answered on the open stream.
  void expire() {
    std::lock_guard lock(mutex_);
    // After release() a late handler changes nothing and expired() stays false, so a finished read
    // keeps its result.
    if (stream_ == nullptr) return;
    expired_ = true;
    // Cancelling makes the pending read_some fail, and the reader then asks expired() to report
    // that failure as a time-out.
    stream_->cancel();
  }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    stream_ = nullptr;
  }

 private:
  // Guards stream_ and expired_ between the timer's handler and the reader.
  std::mutex mutex_;
  platform::LocalStream* stream_;
  bool expired_ = false;
};

asio::awaitable<Result<std::string>> read_line_within(platform::LocalStream& stream, std::optional<std::size_t> cap,
                                                      LimitWatch& watch, LineEnd& end) {
  std::string line;
  char buffer[8192];
  for (;;) {
    // Read no further than the cap allows, one byte past it to notice.
    std::size_t want = sizeof buffer;
    // Example: with cap 10 and 4 bytes held, want is min(8192, 10 + 1 - 4) = 7, so the line can
    // reach 11 bytes, one past the cap, and the over-long check fires.
    if (cap) want = std::min(want, *cap + 1 - std::min(*cap, line.size()));
    Result<std::size_t> n = co_await stream.read_some(std::span<char>(buffer, want));
    // A read that fails after the timer fired is reported as a time-out, not as the cancellation's
    // own error.
    if (!n && watch.expired()) {
      end = LineEnd::TimedOut;
      co_return Error("timed out");
    }
    if (!n) co_return std::move(n).error();
    // End of stream returns whatever was read, possibly empty or without a line feed, still
    // subject to the UTF-8 check.
    if (*n == 0) break;
    const std::string_view chunk(buffer, *n);
    const std::size_t nl = chunk.find('\n');
    // Only bytes up to and including the first line feed are kept; the rest of this chunk is not
    // appended.
    line.append(chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1));
    if (cap && line.size() > *cap) {
      end = LineEnd::TooLong;
      co_return Error(fmt::format("line longer than {} bytes", *cap));
    }
    if (nl != std::string_view::npos) break;
    // Checked after every chunk without a line feed, so a peer that sends slowly cannot stretch
    // the read past the limit.
    if (watch.expired()) {
      end = LineEnd::TimedOut;
      co_return Error("timed out");
    }
  }
  // The check covers the whole line, including its trailing line feed.
  if (!platform::is_valid_utf8(line)) co_return Error("stream did not contain valid UTF-8");
  co_return line;
}

}  // namespace

asio::awaitable<Result<std::string>> read_line(platform::LocalStream& stream, std::optional<std::size_t> cap,
                                               std::chrono::milliseconds limit, LineEnd& end) {
  // read_line_within overwrites this only for a time-out or an over-long line, so any other error
  // leaves Line.
  end = LineEnd::Line;
  // Shared so that the handler's copy keeps the watch alive even after this coroutine has
  // returned.
  const auto watch = std::make_shared<LimitWatch>(stream);
  asio::steady_timer timer(stream.executor(), bounded(limit));
  // A cancelled wait arrives with an error code and so never calls expire().
  timer.async_wait([watch](boost::system::error_code ec) {
    if (!ec) watch->expire();
  });
  Result<std::string> line = co_await read_line_within(stream, cap, *watch, end);
  // Release comes before cancel: a handler already queued with success would still run, and must
  // find no stream.
  watch->release();
  timer.cancel();
  co_return line;
}

Result<std::uint32_t> watchdog_service_process_id() {
  std::unique_ptr<platform::ServiceManager> manager;
  if (auto ec = platform::system_service_control().connect(platform::kScmConnect, manager))
    return Error::from_system(ec).context("the service manager cannot be reached");
  std::unique_ptr<platform::Service> service;
  if (auto ec = manager->open_service(kServiceName, platform::kServiceQueryStatus, service))
    return Error::from_system(ec).context("the watchdog service cannot be opened");
  platform::ServiceStatus status;
  if (auto ec = service->query_status(status))
    return Error::from_system(ec).context("the watchdog service's state cannot be read");
  const std::uint32_t pid = status.process_id;
  // A service that is not running reports process id 0.
  if (pid == 0) return Error("the watchdog service is not running");
  return pid;
}

namespace {

// Runs on the strand of its stream, so that the reply's time limit can end
// the stream while the exchange waits on it.
asio::awaitable<Result<WatchdogResponse>> exchange_on_strand(WatchdogCommand command, std::chrono::milliseconds reply_timeout,
                                                   ClientOptions options) {
  // This is the strand from co_spawn; the pipe opened on it shares that strand with the reply
  // timer.
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + options.timings.watchdog_open_deadline;
  std::optional<platform::LocalStream> stream;
  for (;;) {
    bool busy = false;
    Result<platform::LocalStream> opened = platform::open_local_pipe(executor, options.pipe_name, busy);
    if (opened) {
      stream.emplace(std::move(*opened));
      break;
    }
    if (!busy) co_return Error(fmt::format("Failed to open watchdog pipe: {}", opened.error().message()));
    // The deadline is tested only after a busy failure, so at least one open is always tried; with
    // a 2 s deadline and 100 ms pauses, about twenty tries.
    if (std::chrono::steady_clock::now() >= deadline) co_return Error("Timed out connecting to watchdog pipe");
    asio::steady_timer pause(executor, options.timings.watchdog_busy_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }

  // Only the watchdog service may hear the agent's commands.
  Result<std::uint32_t> expected = options.expected_server();
  // The expected process id is looked up after the pipe is open; a failure there or in the
  // server's id fails the exchange with the same prefix.
  if (!expected) co_return Error(fmt::format("Failed to open watchdog pipe: {}", expected.error().message()));
  Result<std::uint32_t> serving = stream->server_process_id();
  if (!serving) co_return Error(fmt::format("Failed to open watchdog pipe: {}", serving.error().message()));
  if (*serving != *expected)
    co_return Error(fmt::format("Failed to open watchdog pipe: the pipe is served by process {}, not by the "
                                "watchdog service (process {})",
                                *serving, *expected));

  std::string request = serialize_watchdog_command(command);
  // The line feed ends the request, since each side reads exactly one line per connection.
  request.push_back('\n');
  Status written = co_await stream->write_all(request);
  if (!written) co_return std::move(written).error().context("Failed to write command to watchdog pipe");

  LineEnd end = LineEnd::Line;
  // The reply has no length cap, only the time limit.
  Result<std::string> line = co_await read_line(*stream, std::nullopt, reply_timeout, end);
  stream->close();
  // Tested before the result, because a timed-out read also yields an error.
  if (end == LineEnd::TimedOut) co_return Error("Timed out waiting for watchdog response");
  if (!line) co_return std::move(line).error();
  // Trimming drops the trailing line feed and surrounding white space before parsing.
  Result<WatchdogResponse> reply = deserialize_watchdog_response(platform::trim_unicode_space(*line));
  if (!reply) co_return std::move(reply).error().context("Failed to parse watchdog response");
  co_return std::move(*reply);
}

// co_spawn hands its value back through a default-constructible slot.
asio::awaitable<std::optional<Result<WatchdogResponse>>> exchange(WatchdogCommand command,
                                                                  std::chrono::milliseconds reply_timeout,
                                                                  ClientOptions options) {
  co_return co_await exchange_on_strand(std::move(command), reply_timeout, std::move(options));
}

}  // namespace

asio::awaitable<Result<WatchdogResponse>> send_watchdog_command_with_timeout(WatchdogCommand command,
                                                                            std::chrono::milliseconds reply_timeout,
                                                                            const ClientOptions& options) {
  // A new strand for each call, on the caller's executor.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::optional<Result<WatchdogResponse>> reply = co_await asio::co_spawn(
      strand, exchange(std::move(command), reply_timeout, options), asio::use_awaitable);
  // exchange always co_returns a value, so the optional is engaged here; an exception inside it
  // propagates through use_awaitable instead.
  co_return std::move(*reply);
}

asio::awaitable<Result<WatchdogResponse>> send_watchdog_command(WatchdogCommand command,
                                                                const ClientOptions& options) {
  co_return co_await send_watchdog_command_with_timeout(std::move(command), options.timings.watchdog_reply_timeout,
                                                        options);
}

asio::awaitable<Result<WatchdogResponse>> send_watchdog_command_with_timeout(WatchdogCommand command,
                                                                            std::chrono::milliseconds reply_timeout) {
  // The defaults come from ClientOptions' initialisers; the local outlives the awaited call, which
  // takes it by reference.
  const ClientOptions options;
  co_return co_await send_watchdog_command_with_timeout(std::move(command), reply_timeout, options);
}

asio::awaitable<Result<WatchdogResponse>> send_watchdog_command(WatchdogCommand command) {
  const ClientOptions options;
  co_return co_await send_watchdog_command(std::move(command), options);
}

}  // namespace kestrum::watchdog_pipe
