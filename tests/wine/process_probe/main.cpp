// Runs children through the agent's process runner, for the Wine tests, and
// prints one JSON line per run as it ends: the outcome, the outputs' first
// 1000 bytes as text, and how far the process's peak working set had grown
// over its start when the run ended.
//
//   kestrum-process-probe RUN [--- RUN]...
//   RUN: [--name N] [--timeout MS] [--cancel MS] [--kill MS] [--cap BYTES]
//        [--env NAME=VALUE]... [--cwd DIR] [--raw LINE] [--detach]
//        [--watch FILE] [--session-user] [--flags HEX] -- PROGRAM [ARG]...
//
// --session-user runs the child with the console session user's token and
// environment block, as the watchdog does.
// --cancel cancels the task that awaits the run; --kill calls kill().
// --watch FILE: after the outcome, while the run is still held, reports
// whether FILE (a grandchild's heartbeat) grew; when it did (a detached run,
// or what a child that exited left running) it then calls kill() and
// reports again.
#include <windows.h>
#include <psapi.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/win/user_token.h"

namespace asio = boost::asio;
using kestrum::platform::ChildProcess;
using kestrum::platform::ProcessOutcome;
using kestrum::platform::ProcessSpec;

namespace {

struct Run {
  std::string name;
  ProcessSpec spec;
  std::optional<std::chrono::milliseconds> cancel_after, kill_after;
  bool detach = false;
  std::string watch;
};

std::shared_ptr<const kestrum::platform::UserToken> session_user() {
  HANDLE token = nullptr, primary = nullptr;
  if (!WTSQueryUserToken(WTSGetActiveConsoleSessionId(), &token)) return nullptr;
  const BOOL duplicated = DuplicateTokenEx(token, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &primary);
  CloseHandle(token);
  if (!duplicated) return nullptr;
  void* environment = nullptr;
  if (!CreateEnvironmentBlock(&environment, primary, FALSE)) environment = nullptr;
  return std::make_shared<const kestrum::platform::UserToken>(primary, environment);
}

std::vector<Run> parse(int argc, char** argv) {
  std::vector<Run> runs(1);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    Run& r = runs.back();
    auto next = [&] { return std::string(i + 1 < argc ? argv[++i] : ""); };
    if (a == "---") {
      runs.emplace_back();
    } else if (a == "--name") {
      r.name = next();
    } else if (a == "--timeout") {
      r.spec.timeout = std::chrono::milliseconds(std::stol(next()));
    } else if (a == "--cancel") {
      r.cancel_after = std::chrono::milliseconds(std::stol(next()));
    } else if (a == "--kill") {
      r.kill_after = std::chrono::milliseconds(std::stol(next()));
    } else if (a == "--cap") {
      r.spec.stdout_cap = r.spec.stderr_cap = std::stoul(next());
    } else if (a == "--env") {
      const std::string kv = next();
      r.spec.env.emplace_back(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
    } else if (a == "--cwd") {
      r.spec.working_dir = next();
    } else if (a == "--flags") {
      r.spec.creation_flags = static_cast<std::uint32_t>(std::stoul(next(), nullptr, 16));
    } else if (a == "--session-user") {
      r.spec.user = session_user();
    } else if (a == "--detach") {
      r.detach = true;
    } else if (a == "--watch") {
      r.watch = next();
    } else if (a == "--raw") {
      r.spec.raw_command_line = next();
    } else if (a == "--") {
      r.spec.program = next();
      while (i + 1 < argc && std::string(argv[i + 1]) != "---") r.spec.args.push_back(argv[++i]);
    }
  }
  return runs;
}

const char* kind_text(ProcessOutcome::Kind k) {
  switch (k) {
    case ProcessOutcome::Kind::failed_to_start: return "failed_to_start";
    case ProcessOutcome::Kind::exited: return "exited";
    case ProcessOutcome::Kind::timed_out: return "timed_out";
    case ProcessOutcome::Kind::cancelled: return "cancelled";
  }
  return "?";
}

void print(const nlohmann::json& j) {
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

SIZE_T working_set(bool peak) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return peak ? counters.PeakWorkingSetSize : counters.WorkingSetSize;
}

SIZE_T baseline = 0;

std::uintmax_t file_size(const std::string& file) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(std::filesystem::u8path(file), ec);
  return ec ? 0 : n;
}

asio::awaitable<void> sleep(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::use_awaitable);
}

// How much the file grows over 600 ms, measured after a pause of 300 ms that
// lets a process that is being ended go.
asio::awaitable<long long> growth(const std::string& file) {
  co_await sleep(std::chrono::milliseconds(300));
  const auto before = file_size(file);
  co_await sleep(std::chrono::milliseconds(600));
  co_return static_cast<long long>(file_size(file) - before);
}

asio::awaitable<void> run_one(Run run) {
  const auto executor = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  nlohmann::json line{{"name", run.name}};
  auto child = ChildProcess::start(executor, run.spec);
  ProcessOutcome outcome;
  if (!child.ok()) {
    outcome.start_error = child.error();
  } else {
    line["pid"] = child->pid();
    asio::steady_timer killer(executor);
    if (run.kill_after) {
      killer.expires_after(*run.kill_after);
      killer.async_wait([&](boost::system::error_code ec) {
        if (!ec) child->kill();
      });
    }
    if (run.detach) child->detach();
    outcome = co_await child->wait();
    killer.cancel();
  }
  line["memory_growth_kb"] = (static_cast<long long>(working_set(true)) - static_cast<long long>(baseline)) / 1024;
  line["kind"] = kind_text(outcome.kind);
  line["exit_code"] = outcome.exit_code;
  line["out"] = kestrum::platform::output_text(outcome.out.bytes, 1000);
  line["err"] = kestrum::platform::output_text(outcome.err.bytes, 1000);
  line["out_bytes"] = outcome.out.bytes.size();
  line["out_truncated"] = outcome.out.truncated;
  line["err_truncated"] = outcome.err.truncated;
  if (outcome.start_error) line["start_error"] = outcome.start_error->report();
  line["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!run.watch.empty() && child.ok()) {
    // A cancelled wait leaves this task cancelled; the watching goes on.
    co_await asio::this_coro::reset_cancellation_state();
    line["beats_before_end"] = file_size(run.watch) > 0;
    line["beats_after_end"] = co_await growth(run.watch);
    if (line["beats_after_end"] > 0) {
      child->kill();
      line["beats_after_kill"] = co_await growth(run.watch);
    }
  }
  print(line);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Run> runs = parse(argc, argv);
  asio::io_context io;
  baseline = working_set(false);
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  for (const Run& run : runs) {
    auto& signal = signals.emplace_back(std::make_unique<asio::cancellation_signal>());
    asio::co_spawn(io, run_one(run), asio::bind_cancellation_slot(signal->slot(), asio::detached));
    if (run.cancel_after) {
      auto& timer = timers.emplace_back(std::make_unique<asio::steady_timer>(io, *run.cancel_after));
      timer->async_wait([s = signal.get()](boost::system::error_code ec) {
        if (!ec) s->emit(asio::cancellation_type::terminal);
      });
    }
  }
  io.run();
  return 0;
}
