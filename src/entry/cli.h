// The command line: one program option, -c/--config, before at most one
// subcommand that selects the role of the process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrum::cli {

struct Run {};
struct Install {
  std::optional<std::string> server_url;
  std::optional<std::string> api_key;
  bool skip_legacy_check = false;
};
struct Uninstall {};
struct Start {};
struct Stop {};
struct Status {};
struct GenerateConfig {
  std::filesystem::path output;
};
struct Service {};
struct Watchdog {};
struct WatchdogService {};

using CliCommand = std::variant<Run, Install, Uninstall, Start, Stop, Status, GenerateConfig, Service,
                                Watchdog, WatchdogService>;

struct Cli {
  std::optional<std::filesystem::path> config;
  std::optional<CliCommand> command;
};

// What the parser answers by itself: help, version, or a command-line error.
struct ParserExit {
  int exit_code;         // 0 for help and version, 2 for an error
  std::string out_text;  // for standard output
  std::string err_text;  // for standard error
};

// args excludes the program name.
std::variant<Cli, ParserExit> parse_cli(const std::vector<std::string>& args);

}  // namespace kestrum::cli
