#include "actions/scripts.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "actions/child.h"

namespace kestrum {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTruncationMarker = "\n[output truncated]";

struct Interpreter {
  std::string_view extension;
  std::string_view program;
  std::vector<std::string> leading_args;  // before the file path
  // cmd reads its own line: the file and the arguments go as one /c text.
  bool cmd_line = false;
};

// The shell name is compared exactly: "PowerShell" is some other shell.
Interpreter interpreter_for(std::string_view shell) {
  if (shell == "powershell")
    // powershell.exe has no -OutputEncoding switch: passing one would stop
    // every script before it ran.
    return {"ps1", "powershell.exe", {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"}, false};
  if (shell == "python") return {"py", "python.exe", {}, false};
  return {shell == "cmd" || shell == "batch" ? "bat" : "sh", "cmd.exe", {}, true};
}

// `/d /s /c ""<file>" <args>"`: with /s cmd drops exactly the outer quotes
// and runs the rest as written, so a quoted file path (a temporary folder
// with a space) and quoted arguments both survive; /d keeps AutoRun
// commands out of the script's run.
std::string cmd_script_line(const std::string& file, const std::vector<std::string>& args) {
  std::string line = "/d /s /c \"\"" + file + "\"";
  for (const std::string& a : args) {
    line += ' ';
    line += platform::quote_argument(a);
  }
  line += '"';
  return line;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// NAME=value entries; the name ends at the first "=". Names compare without
// regard to case, as Windows does: a later entry replaces an earlier one.
// An entry without "=" or with an empty name names nothing and is skipped.
std::vector<std::pair<std::string, std::string>> environment_of(const std::vector<std::string>& env_vars) {
  std::vector<std::pair<std::string, std::string>> env;
  for (const std::string& entry : env_vars) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = entry.substr(0, eq);
    std::string value = entry.substr(eq + 1);
    auto same = std::find_if(env.begin(), env.end(), [&](const auto& e) { return same_name(e.first, name); });
    if (same != env.end())
      same->second = std::move(value);
    else
      env.emplace_back(std::move(name), std::move(value));
  }
  return env;
}

ScriptOutcome failed(std::string message, std::uint64_t duration_ms) {
  ScriptOutcome outcome;
  outcome.stderr_text = std::move(message);
  outcome.duration_ms = duration_ms;
  outcome.exit_code = -1;
  return outcome;
}

}  // namespace

std::string cap_script_output(std::string text) {
  if (text.size() <= actions::kOutputCap) return text;
  std::string cut = platform::output_text(text, actions::kOutputCap);
  cut += kTruncationMarker;
  return cut;
}

asio::awaitable<ScriptOutcome> execute_script(std::string shell, std::string body, std::vector<std::string> args,
                                              std::vector<std::string> env_vars, std::uint64_t timeout_seconds) {
  const Interpreter interpreter = interpreter_for(shell);
  Result<actions::TempScript> file =
      co_await actions::TempScript::create("kestrum_script_", interpreter.extension, std::move(body));
  if (!file.ok()) co_return failed("Failed to write temp script: " + file.error().message(), 0);
  actions::TempScript script = std::move(file).value();

  const auto start = std::chrono::steady_clock::now();
  platform::ProcessSpec spec;
  spec.program = std::string(interpreter.program);
  if (interpreter.cmd_line) {
    spec.raw_command_line = cmd_script_line(script.path_text(), args);
  } else {
    spec.args = interpreter.leading_args;
    spec.args.push_back(script.path_text());
    for (std::string& a : args) spec.args.push_back(std::move(a));
  }
  spec.env = environment_of(env_vars);
  spec.timeout = actions::seconds_limit(timeout_seconds);
  // A time-out ends the whole tree, so that the file can go and nothing of
  // the script runs on unseen; the agent's own end leaves the script to
  // finish.
  spec.outlives_agent = true;
  platform::ProcessOutcome run = co_await actions::run_child(std::move(spec));
  const std::uint64_t duration = actions::elapsed_ms(start);
  co_await script.remove();

  using Kind = platform::ProcessOutcome::Kind;
  switch (run.kind) {
    case Kind::exited: {
      ScriptOutcome outcome;
      outcome.stdout_text = actions::capped_output_text(run.out, kTruncationMarker);
      outcome.stderr_text = actions::capped_output_text(run.err, kTruncationMarker);
      outcome.duration_ms = duration;
      outcome.exit_code = run.exit_code;
      co_return outcome;
    }
    case Kind::timed_out:
      co_return failed(fmt::format("Timeout after {}s", timeout_seconds), duration);
    case Kind::failed_to_start:
    case Kind::cancelled:
      break;
  }
  co_return failed("Failed to launch process: " + actions::start_error_text(run), duration);
}

}  // namespace kestrum
