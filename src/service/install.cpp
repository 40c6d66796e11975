/*
 * Installs the agent as a Windows service. install_service resolves the site code and server
 * address, plans and validates the configuration before anything on the machine changes, then
 * removes legacy and existing services, copies the executable into the install folder, writes the
 * configuration, creates the service with its recovery actions and the watchdog, and starts it
 * unless the address still needs editing. Every machine access goes through InstallEnv:
 * system_install_env supplies the real folders, executable and console reader, and tests supply
 * their own.
 */
#include "service/install.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/config.h"
#include "core/data_folder.h"
#include "core/logging.h"
#include "core/server_address.h"
#include "platform/dir_security.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/self_exe.h"
#include "platform/utf8.h"
#include "service/replace_executable.h"
#include "service/service_control.h"
#include "service/watchdog_installer.h"
#include "session/site_code.h"

namespace kestrum::service {

namespace {

constexpr std::string_view kCoreTarget = "kestrum_agent";
// Both spellings are looked for twice: once as services to stop and delete, and once as leftover
// registry Parameters keys.
constexpr std::string_view kLegacyNames[] = {"Kestrum-Agent", "kestrum-agent"};

// Strips ASCII whitespace from both ends, so a typed "  abc \r" becomes "abc".
std::string trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

struct Credentials {
  std::string site_code;
  std::optional<std::string> server_url;
};

// Order of precedence: an embedded site code, then --api-key, then a prompt. The embedded and
// prompted paths fall back to the default server address. The --api-key path keeps server_url
// empty when none was given, which later marks a new configuration as needing edits.
Result<Credentials> find_credentials(const InstallOptions& options, const InstallEnv& env) {
  // embedded_site_code may be an empty function; it is only called when set.
  if (auto embedded = env.embedded_site_code ? env.embedded_site_code() : std::nullopt) {
    logging::info(kCoreTarget, "Using embedded site code for installation");
    return Credentials{*embedded, options.server_url.value_or(env.default_server_url)};
  }
  if (options.api_key) return Credentials{*options.api_key, options.server_url};
  env.service.out("Enter site code: ");
  Result<std::string> line = env.read_line();
  if (!line) return std::move(line).error().context("Failed to read site code from stdin");
  std::string code = trim(*line);
  // read_line gives "" at the end of input, so a closed stdin lands here too.
  if (code.empty()) return Error("No site code provided. Pass --api-key <SITE_CODE> or enter it when prompted.");
  return Credentials{std::move(code), options.server_url.value_or(env.default_server_url)};
}

// Best effort: a failed connection, open or delete only skips or logs, and the install goes on.
void remove_legacy_services(const InstallEnv& env) {
  logging::info(kTarget, "Checking for legacy service installations...");
  std::unique_ptr<platform::ServiceManager> manager;
  // A non-zero code means the connection failed, so there is nothing to clean up.
  if (env.service.control->connect(platform::kScmConnect, manager)) return;
  for (std::string_view name : kLegacyNames) {
    std::unique_ptr<platform::Service> service;
    if (manager->open_service(name, platform::kServiceDelete | platform::kServiceStop | platform::kServiceQueryStatus,
                              service))
      continue;
    logging::info(kTarget, "Found legacy service '{}', removing...", name);
    stop_before_delete(env.service, *service, "Stopping legacy service...");
    if (service->remove())
      logging::warn(kTarget, "Failed to delete legacy service '{}': {}", name, platform::kServiceCallFailed);
    else
      env.service.out(fmt::format("** Removed legacy service: {}\n", name));
  }
  // reg exits with 0 only when the key exists. The delete's own result is not checked.
  for (std::string_view name : kLegacyNames) {
    const std::string key = fmt::format("HKLM\\SYSTEM\\CurrentControlSet\\Services\\{}\\Parameters", name);
    if (env.service.tool("reg", {"query", key}) != 0) continue;
    logging::info(kTarget, "Found NSSM registry keys for '{}', cleaning up...", name);
    (void)env.service.tool("reg", {"delete", key, "/f"});
  }
}

// The configuration folder made the agent's own (data_folder::take): created
// with its list, or an untrusted one moved aside and created anew.
Status take_config_dir(const InstallEnv& env) {
  // Any failure to take the folder stops the install before the service is created.
  Result<data_folder::Taken> taken = data_folder::take(env.config_dir);
  if (!taken) return std::move(taken).error().context("Failed to create config directory");
  data_folder::report(*taken);
  return {};
}

// A configuration that someone other than the system, its administrators or
// this process's account could have written would point the SYSTEM service
// at any server: it is kept for reference under another name, and the
// install goes on as if there were none.
Status set_aside_untrusted_config(const std::filesystem::path& path) {
  platform::PathFacts facts;
  // A path that cannot be inspected or does not exist counts as nothing to set aside.
  if (platform::inspect_path(path, facts) || !facts.exists) return {};
  // Kept in place only when it is a plain file with a trusted owner; a link is moved aside
  // whatever its owner.
  if (!facts.link && facts.trusted_owner) return {};
  std::filesystem::path aside;
  // claim_untrusted_name chooses the free name and calls the lambda to do the move; a failed move
  // fails the install.
  if (std::error_code ec = data_folder::claim_untrusted_name(
          path, [&path](const std::filesystem::path& to) { return platform::move_aside(path, to); }, aside))
    return Error::from_system(ec).context("Failed to move aside untrusted config");
  logging::warn(kTarget,
                "Config {} is not owned by SYSTEM, Administrators, TrustedInstaller or this process's account; moved "
                "aside to {}",
                platform::path_text(path), platform::path_text(aside));
  return {};
}

// The configuration the installed service will run with: the existing file
// edited, or the sample filled in.
struct PlannedConfig {
  AgentConfig config;
  bool exists = false;
  bool needs_editing = false;  // a new file still needs the user's server address
};

// A file that will be set aside as untrusted, or whose folder will be,
// counts as absent; owner and text are read through one handle.
Result<PlannedConfig> plan_config(const std::filesystem::path& path, const Credentials& creds, const InstallEnv& env) {
  PlannedConfig plan;
  platform::OwnedRead owned;
  std::error_code read_error;
  // When the folder itself will be replaced, the file is not read at all, and plan.exists stays
  // false.
  if (data_folder::usable_as_is(env.config_dir)) {
    read_error = platform::read_owned_file(path, kMaxConfigBytes, platform::Vouch::File, owned);
    // A read error other than a missing file still counts as existing, so the error surfaces below
    // rather than the file being silently overwritten. A readable but untrusted file counts as
    // absent.
    plan.exists = !owned.missing && (read_error || owned.trusted);
  }
  if (plan.exists) {
    // The size refusal gets its own message; other read errors pass through as system errors.
    if (read_error == platform::FileRefusal::too_large) return Error("file is larger than 1 MiB");
    if (read_error) return Error::from_system(read_error);
    Result<AgentConfig> config = parse_agent_config_toml(owned.bytes);
    if (!config) return std::move(config).error().context("Failed to parse existing config");
    plan.config = std::move(config).value();
  } else {
    plan.config = sample_agent_config();
    // Only a new file whose address came from nowhere needs editing. An existing file already
    // holds an address.
    plan.needs_editing = !creds.server_url.has_value();
  }
  // An explicit or default address overrides the file's, while the site code is always written as
  // the api_key.
  if (creds.server_url) plan.config.server.url = *creds.server_url;
  plan.config.server.api_key = creds.site_code;
  return plan;
}

Status write_config(const std::filesystem::path& path, const PlannedConfig& plan) {
  if (plan.exists) {
    logging::info(kTarget, "Config already exists: {}", platform::path_text(path));
    logging::info(kTarget, "Updating existing configuration...");
  } else {
    logging::info(kTarget, "Creating config: {}", platform::path_text(path));
  }
  Result<std::string> toml = agent_config_to_toml(plan.config);
  if (!toml) return std::move(toml).error();
  // The file is written with the credential access list; it is not plain inherited permissions.
  if (auto write = platform::replace_file(path, *toml, data_folder::kCredentialFileSddl))
    return Error::from_system(write).context(plan.exists ? "Failed to update config file" : "Failed to write config file");
  return {};
}

// Any error, such as the target not existing yet, counts as not the same file, so the copy goes
// ahead.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  const bool same = std::filesystem::equivalent(a, b, ec);
  return !ec && same;
}

}  // namespace

std::error_code place_binary(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Installing from the installed copy itself is a no-op.
  if (same_file(from, to)) return {};
  // A running program's file cannot be overwritten or deleted, but it can be
  // renamed; the old copy stays beside the new one until it is free.
  std::error_code exists_ec;
  std::filesystem::path aside = to.parent_path() / "kestrum-agent.old";
  // Example: with "kestrum-agent.old" and ".old.1" taken, the loop settles on ".old.2". At most
  // 999 numbered names are tried. An error from exists counts as free.
  for (int n = 1; std::filesystem::exists(aside, exists_ec) && n < 1000; ++n)
    aside = to.parent_path() / fmt::format("kestrum-agent.old.{}", n);
  const std::optional<ReplaceFailure> failed =
      replace_executable({.source = from, .target = to, .aside = aside, .aside_only_when_busy = true});
  return failed ? failed->error : std::error_code{};
}

Status install_service(const InstallOptions& options, const InstallEnv& env) {
  Result<Credentials> creds = find_credentials(options, env);
  if (!creds) return std::move(creds).error();
  // A configuration the service would refuse at its start fails the install
  // here, before anything on the machine has changed.
  const std::filesystem::path config_path = env.config_dir / "agent.toml";
  // Parsing and validating here means a bad existing file fails the install before legacy removal
  // or any copy.
  Result<PlannedConfig> planned = plan_config(config_path, *creds, env);
  if (!planned) return std::move(planned).error();
  if (Status valid = validate_agent_config(planned->config); !valid) return valid;
  logging::info(kTarget, "Installing Kestrum Agent as Windows service...");
  if (!options.skip_legacy_check) remove_legacy_services(env);

  const std::optional<std::filesystem::path> exe = env.current_exe();
  if (!exe) return Error("Failed to get current executable path");

  logging::info(kTarget, "Creating directories...");
  std::error_code ec;
  std::filesystem::create_directories(env.install_dir, ec);
  if (ec) return Error::from_system(ec).context("Failed to create install directory");
  if (Status taken = take_config_dir(env); !taken) return taken;

  std::unique_ptr<platform::ServiceManager> manager;
  // Creating the service needs the create right in addition to plain connection.
  if (auto connect = env.service.control->connect(platform::kScmConnect | platform::kScmCreateService, manager))
    return Error::from_system(connect).context("Failed to connect to Service Control Manager. Run as Administrator.");

  {
    std::unique_ptr<platform::Service> existing;
    // Open returns 0 when a service of that name exists; it is stopped and deleted so it can be
    // created anew with the current settings.
    if (!manager->open_service(services::kAgentService,
                               platform::kServiceDelete | platform::kServiceStop | platform::kServiceQueryStatus,
                               existing)) {
      logging::info(kTarget, "Removing existing service...");
      stop_before_delete(env.service, *existing);
      if (auto removed = existing->remove()) return Error::from_system(removed).context("Failed to delete existing service");
      // The handle is closed before the pause: the service manager finishes a deletion only once
      // every handle to the service is closed.
      existing.reset();
      env.service.pause(env.service.timings.service_after_delete);
    }
  }

  const std::filesystem::path binary = env.install_dir / "kestrum-agent.exe";
  logging::info(kTarget, "Copying binary to: {}", platform::path_text(binary));
  if (auto copied = place_binary(*exe, binary)) return Error::from_system(copied).context("Failed to copy binary");

  // The plan already treated an untrusted file as absent; this moves it out of the way just before
  // the new one is written.
  if (Status aside = set_aside_untrusted_config(config_path); !aside)
    return std::move(aside).error();
  if (Status written = write_config(config_path, *planned); !written) return written;
  // Failing to protect the file is only a warning; the file is already written.
  if (auto protect = data_folder::protect_credentials(config_path))
    logging::warn(kTarget, "Failed to protect {}: {}", platform::path_text(config_path),
                  Error::from_system(protect).message());

  const platform::NewService agent{.name = std::string(services::kAgentService),
                                   .display_name = std::string(services::kAgentDisplayName),
                                   .binary = platform::path_text(binary),
                                   .argument = "service"};
  logging::info(kTarget, "Creating service with path: {}", platform::service_command_line(agent));
  std::unique_ptr<platform::Service> created;
  if (auto create = manager->create_service(agent, platform::kServiceChangeConfig | platform::kServiceStart, created))
    return Error::from_system(create).context("Failed to create service");
  // This failure returns an error with the service already created.
  if (auto describe = created->set_description("Kestrum Agent - Remote Monitoring and Management service"))
    return Error::from_system(describe).context("Failed to set service description");

  logging::info(kTarget, "Configuring recovery options...");
  // Neither the recovery actions nor the watchdog install report back, so the install does not
  // depend on them.
  services::set_recovery_actions(env.service, services::kAgentService);
  install_watchdog_service(env.service, *manager);

  const std::string binary_text = platform::path_text(binary);
  const std::string config_text = platform::path_text(config_path);
  env.service.out(fmt::format("\n** Kestrum Agent installed successfully!\n\nInstalled files:\n  Binary: {}\n  Config: {}\n",
                              binary_text, config_text));
  // A configuration still missing its server address is not started; the user gets the steps to
  // edit it and start it by hand.
  if (planned->needs_editing) {
    env.service.out(fmt::format(
        "\n** IMPORTANT: Edit {0} with your server URL and API key!\n\nNext steps:\n"
        "  1. Edit {0} with your server URL and API key\n  2. Start the service:\n"
        "       kestrum-agent start\n     Or: sc start {1}\n",
        config_text, services::kAgentService));
  } else {
    env.service.out("\nStarting service...\n");
    // A failed start is only printed; the install itself still reports success.
    if (Status started = start_agent_service(env.service); !started)
      env.service.out(fmt::format("** Failed to start service: {}. Start manually with:\n       kestrum-agent start\n",
                                  started.error().message()));
    else
      env.service.out("** Service started successfully!\n");
  }
  env.service.out(
      "\nUseful commands:\n  Status: kestrum-agent status\n  Stop:   kestrum-agent stop\n  Start:  kestrum-agent start\n");
  return {};
}

InstallEnv system_install_env() {
  InstallEnv env;
  env.install_dir = platform::install_dir();
  env.config_dir = platform::data_dir();
  env.service.installed_binary = platform::path_text(env.install_dir / "kestrum-agent.exe");
  env.embedded_site_code = [] { return read_embedded_site_code(); };
  env.current_exe = [] { return platform::current_exe_path(); };
  // Reads up to the newline or end of input. A trailing '\r' from a CRLF line end is dropped. End
  // of input without a read error returns whatever was read.
  env.read_line = []() -> Result<std::string> {
    // C's standard input rather than std::cin: the C++ streams would bring
    // their whole locale machinery into the executable for this one line.
    std::string line;
    int c = 0;
    while ((c = std::getchar()) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (c == EOF && std::ferror(stdin)) return Error("standard input could not be read");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!platform::is_valid_utf8(line)) return Error("stream did not contain valid UTF-8");
    return line;
  };
  env.default_server_url = server_address::default_server_url();
  return env;
}

}  // namespace kestrum::service
