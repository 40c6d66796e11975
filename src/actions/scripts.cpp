#include "actions/scripts.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <utility>

#include "actions/child.h"
#include "core/logging.h"
#include "platform/blocking.h"
#include "platform/utf8.h"

namespace kestrum {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTruncationMarker = "\n[output truncated]";

struct Interpreter {
  std::string_view extension;
  std::string_view program;
  std::vector<std::string> leading_args;  // before the file path
  // cmd reads its own line: the file and the arguments go as one /c text.
  // A batch file gets each argument through cmd's own rules; the file of
  // any other shell name is handed to cmd with the argument-list rules.
  enum class CmdLine { none, batch, other };
  CmdLine cmd_line = CmdLine::none;
};

constexpr std::string_view kScriptPrefix = "kestrum_script_";
constexpr std::string_view kExtensions[] = {"ps1", "bat", "py", "sh"};

// The shell name is compared exactly: "PowerShell" is some other shell.
Interpreter interpreter_for(std::string_view shell) {
  using CmdLine = Interpreter::CmdLine;
  if (shell == "powershell")
    // powershell.exe has no -OutputEncoding switch: passing one would stop
    // every script before it ran.
    return {"ps1", "powershell.exe", {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"}};
  if (shell == "python") return {"py", "python.exe", {}};
  if (shell == "cmd" || shell == "batch") return {"bat", "cmd.exe", {}, CmdLine::batch};
  return {"sh", "cmd.exe", {}, CmdLine::other};
}

// What of the text cmd would read rather than pass on, whatever the quotes:
// on its own command line (unlike in a batch file) `%` has no escape and is
// expanded inside quotes too; a `"` ends or starts quoting, and there is no
// escaping one inside quotes; a line break ends the command; a NUL cannot be
// on a command line at all.
std::optional<std::string_view> unpassable_to_cmd(std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '"':
        return "\"";
      case '%':
        return "%";
      case '\r':
      case '\n':
        return "a line break";
      case '\0':
        return "NUL";
      default:
        break;
    }
  }
  return std::nullopt;
}

std::optional<Error> refused_argument(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (auto held = unpassable_to_cmd(args[i]))
      return Error(fmt::format("Argument {} cannot be passed to cmd unchanged: it holds {}", i + 1, *held));
  return std::nullopt;
}

std::optional<Error> refused_path(std::string_view file) {
  if (auto held = unpassable_to_cmd(file))
    return Error(fmt::format("Script path cannot be passed to cmd unchanged: it holds {}", *held));
  return std::nullopt;
}

// Blanks (and the other whitespace cmd splits at) and the separators `,;=`
// would split the argument; `&|<>()^` would be read as cmd's own syntax.
// Inside quotes cmd takes all of them as they are. An empty argument is
// quoted so that it still counts.
std::string cmd_quoted(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\v\f,;=&|<>()^") == std::string_view::npos) return std::string(arg);
  return "\"" + std::string(arg) + "\"";
}

// `/d /s /c ""<file>" <args>"`: with /s cmd drops exactly the outer quotes
// and runs the rest as written, so a quoted file path (a temporary folder
// with a space) and quoted arguments both survive; /d keeps AutoRun
// commands out of the script's run.
Result<std::string> cmd_other_line(const std::string& file, const std::vector<std::string>& args) {
  if (auto refused = refused_path(file)) return std::move(*refused);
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

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_script_file_name(std::string_view name) {
  if (!name.starts_with(kScriptPrefix)) return false;
  name.remove_prefix(kScriptPrefix.size());
  if (name.size() < 33 || name[32] != '.') return false;
  if (!std::all_of(name.begin(), name.begin() + 32, is_hex_digit)) return false;
  name.remove_prefix(33);
  return std::find(std::begin(kExtensions), std::end(kExtensions), name) != std::end(kExtensions);
}

}  // namespace

Result<std::string> cmd_batch_line(std::string_view file, const std::vector<std::string>& args) {
  if (auto refused = refused_path(file)) return std::move(*refused);
  if (auto refused = refused_argument(args)) return std::move(*refused);
  // /v:off: with delayed expansion on (a machine's default may set it) cmd
  // would read `!` in the arguments as well.
  std::string line = "/d /v:off /s /c \"\"";
  line += file;
  line += '"';
  for (const std::string& a : args) {
    line += ' ';
    line += cmd_quoted(a);
  }
  line += '"';
  return line;
}

void remove_stale_script_files(const std::filesystem::path& folder, std::filesystem::file_time_type now,
                               std::chrono::milliseconds max_age) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!is_script_file_name(platform::path_text(it->path().filename()))) continue;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec || it->is_symlink(entry_ec)) continue;
    const fs::file_time_type written = it->last_write_time(entry_ec);
    if (entry_ec || now - written <= max_age) continue;
    if (fs::remove(it->path(), entry_ec); !entry_ec)
      logging::info("kestrum_agent", "Removed stale script file {}", platform::path_text(it->path()));
  }
}

asio::awaitable<void> remove_stale_script_files(std::chrono::milliseconds max_age) {
  auto sweep = [max_age] {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    remove_stale_script_files(folder, std::filesystem::file_time_type::clock::now(), max_age);
  };
  co_await platform::run_blocking(std::move(sweep));
}

std::string cap_script_output(std::string text) {
  if (text.size() <= actions::kOutputCap) return text;
  std::string cut = platform::output_text(text, actions::kOutputCap);
  cut += kTruncationMarker;
  return cut;
}

asio::awaitable<ScriptOutcome> execute_script(std::string shell, std::string body, std::vector<std::string> args,
                                              std::vector<std::string> env_vars, std::uint64_t timeout_seconds) {
  using CmdLine = Interpreter::CmdLine;
  const Interpreter interpreter = interpreter_for(shell);
  // An argument that cannot reach the script as it was given stops the run
  // before anything is written: running it changed would do something else.
  if (interpreter.cmd_line == CmdLine::batch)
    if (std::optional<Error> refused = refused_argument(args)) co_return failed(refused->message(), 0);
  Result<actions::TempScript> file =
      co_await actions::TempScript::create(kScriptPrefix, interpreter.extension, std::move(body));
  if (!file.ok()) co_return failed("Failed to write temp script: " + file.error().message(), 0);
  actions::TempScript script = std::move(file).value();
  // The run outlives the agent, and cmd reads a batch file line by line as
  // it goes: the agent's end must not take the file from under it. A later
  // start removes what such runs leave.
  script.keep_when_dropped();

  platform::ProcessSpec spec;
  spec.program = std::string(interpreter.program);
  if (interpreter.cmd_line != CmdLine::none) {
    Result<std::string> line = interpreter.cmd_line == CmdLine::batch ? cmd_batch_line(script.path_text(), args)
                                                                       : cmd_other_line(script.path_text(), args);
    if (!line.ok()) {
      co_await script.remove();
      co_return failed(line.error().message(), 0);
    }
    spec.raw_command_line = std::move(line).value();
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
  const auto start = std::chrono::steady_clock::now();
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
    case Kind::refused:
      co_return failed(run.start_error->message(), duration);
    case Kind::failed_to_start:
    case Kind::cancelled:
      break;
  }
  co_return failed("Failed to launch process: " + actions::start_error_text(run), duration);
}

}  // namespace kestrum
