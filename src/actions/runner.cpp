#include "actions/runner.h"

#include <chrono>
#include <variant>

#include "actions/child.h"
#include "actions/user_session.h"
#include "core/logging.h"

namespace kestrum::commands {

namespace asio = boost::asio;
using protocol::CommandResultPayload;
using protocol::CommandType;

namespace {

constexpr std::string_view kTarget = "kestrum_agent::transport::websocket";
constexpr std::uint64_t kDefaultTimeoutSeconds = 300;
constexpr std::string_view kTruncationMarker = "\n[output truncated at 5MB]";
// Makes PowerShell write its output as UTF-8 before the command runs.
constexpr std::string_view kPowerShellPrefix = "[Console]::OutputEncoding = [Text.Encoding]::UTF8; ";

struct Outcome {
  std::int32_t exit_code = -1;
  std::string stdout_text;
  std::string stderr_text;
};

Outcome failure(std::string stderr_text) { return Outcome{-1, {}, std::move(stderr_text)}; }

platform::ProcessSpec system_process(const protocol::CommandPayload& command) {
  platform::ProcessSpec spec;
  std::visit(
      [&](const auto& type) {
        using T = std::decay_t<decltype(type)>;
        if constexpr (std::is_same_v<T, CommandType::PowerShell>) {
          spec.program = "powershell.exe";
          spec.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                       std::string(kPowerShellPrefix) + command.command};
        } else if constexpr (std::is_same_v<T, CommandType::Python>) {
          spec.program = "python";
          spec.args = {"-c", command.command};
        } else if constexpr (std::is_same_v<T, CommandType::Script>) {
          spec.program = type.interpreter;
          spec.args = {"-c", command.command};
        } else {
          // cmd has its own quoting rules: the line goes as written, never
          // re-quoted by the argument-list rules, which would break
          // commands that hold quotes.
          spec.program = "cmd";
          spec.raw_command_line = "/C \"" + command.command + "\"";
        }
      },
      command.command_type.value);
  return spec;
}

asio::awaitable<Outcome> run_system_process(const protocol::CommandPayload& command, std::uint64_t timeout) {
  platform::ProcessSpec spec = system_process(command);
  // A time-out or a cancel while the command runs ends the whole tree; the
  // agent's own end leaves it to finish (a command may well restart the
  // agent's service).
  spec.timeout = actions::seconds_limit(timeout);
  spec.outlives_agent = true;
  const platform::ProcessOutcome run = co_await actions::run_child(std::move(spec));
  using Kind = platform::ProcessOutcome::Kind;
  switch (run.kind) {
    case Kind::exited:
      co_return Outcome{run.exit_code, actions::capped_output_text(run.out, kTruncationMarker),
                        actions::capped_output_text(run.err, kTruncationMarker)};
    case Kind::timed_out:
      co_return failure("Execution error: Command timeout");
    case Kind::refused:
      co_return failure(run.start_error->message());
    case Kind::failed_to_start:
    case Kind::cancelled:
      break;
  }
  co_return failure("Execution error: Failed to execute command");
}

asio::awaitable<Outcome> run_claude_task(const CommandType::ClaudeTask& task, std::uint64_t timeout,
                                         claude::ClaudeExecutor& executor) {
  logging::info(kTarget, "Executing Claude Code task: {}", task.task);
  claude::ClaudeTaskRequest request{timeout, task.task, task.working_directory, task.context_files};
  claude::ClaudeOutcome outcome = co_await executor.execute_claude_task(std::move(request));
  if (auto* refused = std::get_if<std::string>(&outcome)) {
    logging::error(kTarget, "Claude task execution error: {}", *refused);
    co_return failure(std::move(*refused));
  }
  auto& result = std::get<claude::ClaudeTaskResult>(outcome);
  const std::int32_t code = result.status == claude::ClaudeTaskStatus::Completed ? 0
                            : result.status == claude::ClaudeTaskStatus::Failed  ? 1
                                                                                 : 124;
  co_return Outcome{code, std::move(result.output).value_or(""), std::move(result.error).value_or("")};
}

}  // namespace

asio::awaitable<CommandResultPayload> execute_command_with(protocol::CommandPayload command,
                                                           claude::ClaudeExecutor& claude) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t timeout = command.timeout_seconds.value_or(kDefaultTimeoutSeconds);
  Outcome outcome;
  if (command.context == protocol::CommandContext::UserSession) {
    UserSessionResult run = co_await run_in_user_session(command, timeout);
    outcome = Outcome{run.exit_code, std::move(run.stdout_text), std::move(run.stderr_text)};
  } else if (const auto* task = std::get_if<CommandType::ClaudeTask>(&command.command_type.value))
    outcome = co_await run_claude_task(*task, timeout, claude);
  else
    outcome = co_await run_system_process(command, timeout);

  CommandResultPayload result;
  result.command_id = command.id;
  result.exit_code = outcome.exit_code;
  result.stdout_text = std::move(outcome.stdout_text);
  result.stderr_text = std::move(outcome.stderr_text);
  result.duration_ms = actions::elapsed_ms(start);
  co_return result;
}

asio::awaitable<CommandResultPayload> execute_command(protocol::CommandPayload command) {
  co_return co_await execute_command_with(std::move(command), claude::process_claude_executor());
}

}  // namespace kestrum::commands
