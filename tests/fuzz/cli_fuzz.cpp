// The command-line parser on arbitrary arguments (the input split at NUL
// bytes, as no argument can hold one). Beyond not crashing: the parser's own
// answers have the shape the entry prints, and a command line it accepts,
// written back in the "--opt=value" form, parses to the same result.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "entry/cli.h"
#include "fuzz_fail.h"

using namespace kestrum::cli;

namespace {

// "--opt=" with nothing after it is a missing value; an empty value is only
// written as a separate argument.
void add_value(std::vector<std::string>& args, const char* option, const std::string& value) {
  if (value.empty()) {
    args.push_back(option);
    args.push_back(value);
  } else {
    args.push_back(std::string(option) + "=" + value);
  }
}

std::vector<std::string> written_back(const Cli& cli) {
  std::vector<std::string> args;
  if (cli.config) add_value(args, "--config", cli.config->string());
  if (!cli.command) return args;
  static constexpr const char* kWords[] = {"run",    "install",         "uninstall", "start",    "stop",
                                           "status", "generate-config", "service",   "watchdog", "watchdog-service"};
  args.push_back(kWords[cli.command->index()]);
  if (const auto* install = std::get_if<Install>(&*cli.command)) {
    if (install->server_url) add_value(args, "--server-url", *install->server_url);
    if (install->api_key) add_value(args, "--api-key", *install->api_key);
    if (install->skip_legacy_check) args.push_back("--skip-legacy-check");
  }
  if (const auto* generate = std::get_if<GenerateConfig>(&*cli.command))
    add_value(args, "--output", generate->output.string());
  return args;
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  if (input.empty()) args.clear();

  auto result = parse_cli(args);
  if (const auto* exit = std::get_if<ParserExit>(&result)) {
    if (exit->exit_code == 0) {
      if (exit->out_text.empty() || !exit->err_text.empty()) fail("help or version text misplaced", joined(args));
    } else if (exit->exit_code == 2) {
      if (!exit->out_text.empty() || !exit->err_text.starts_with("error: ") ||
          !exit->err_text.ends_with("\nFor more information, try '--help'.\n"))
        fail("error text misplaced or malformed", exit->err_text);
    } else {
      fail("exit code neither 0 nor 2", joined(args));
    }
    return 0;
  }
  const std::vector<std::string> canonical = written_back(std::get<Cli>(result));
  auto again = parse_cli(canonical);
  const auto* cli = std::get_if<Cli>(&again);
  if (cli == nullptr) fail("written-back command line refused", joined(canonical));
  if (written_back(*cli) != canonical) fail("written-back command line parses differently", joined(canonical));
  return 0;
}
