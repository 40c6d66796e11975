// The install subcommand: site code and server address, legacy clean-up,
// the executable placed in Program Files, the configuration written, the
// agent service created with its recovery actions, the watchdog made to
// exist, and the agent service started, with a summary for the console.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/agent_services.h"
#include "platform/error.h"

namespace kestrum::service {

struct InstallOptions {
  std::optional<std::string> server_url;
  std::optional<std::string> api_key;
  bool skip_legacy_check = false;
};

// What the install touches on the machine; the product's own from
// system_install_env(), test folders and stand-ins otherwise.
struct InstallEnv {
  services::ServiceEnv service;  // service.installed_binary = install_dir/kestrum-agent.exe
  std::filesystem::path install_dir;
  std::filesystem::path config_dir;
  std::function<std::optional<std::string>()> embedded_site_code;
  std::function<std::optional<std::filesystem::path>()> current_exe;
  // One line of standard input without its line end ("" at the end of the
  // input); an error when it cannot be read or is not UTF-8.
  std::function<Result<std::string>()> read_line;
  std::string default_server_url;
};

InstallEnv system_install_env();

Status install_service(const InstallOptions& options, const InstallEnv& env);

// Puts the running executable in place of the installed one through a
// flushed sibling. Skipped when they are the same file; when the target is
// busy (a service runs from it), it is renamed aside to "kestrum-agent.old"
// (or the first free "kestrum-agent.old.N") first; on any failure the
// installed name keeps what it had.
std::error_code place_binary(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kestrum::service
