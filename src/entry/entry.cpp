#include "entry/entry.h"

#include "entry/cli.h"
#include "actions/scripts.h"
#include "core/config.h"
#include "core/data_folder.h"
#include "platform/blocking.h"
#include "core/logging.h"
#include "platform/console.h"
#include "platform/dir_security.h"
#include "platform/utf8.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/service_dispatcher.h"
#include "entry/console_commands.h"
#include "entry/run.h"
#include "service/agent_service.h"
#include "service/service.h"
#include "entry/session_wiring.h"
#include "session/websocket.h"
#include "telemetry/collector.h"
#include "telemetry/ohw.h"
#include "session/site_code.h"
#include "watchdog/watchdog.h"

namespace kestrum {

namespace {
constexpr std::string_view kTarget = "kestrum_agent";

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;
}  // namespace

std::filesystem::path data_dir() { return platform::data_dir(); }

std::filesystem::path resolve_config_path(const std::optional<std::filesystem::path>& config,
                                          const EnvLookup& env, const std::filesystem::path& root) {
  if (config) return *config;
  if (auto value = env("KESTRUM_CONFIG")) return std::filesystem::u8path(*value);
  // Each default is appended in one piece, keeping its forward slashes:
  // joined part by part, Windows would show it with backslashes between them.
  std::error_code ec;
  if (std::filesystem::is_directory(root / "config", ec)) return root / "config/config.toml";
  return root / "etc/kestrum/config.toml";
}

std::filesystem::path resolve_config_path(const std::optional<std::filesystem::path>& config) {
  return resolve_config_path(config, &platform::get_env, "/");
}

namespace {

// The configuration path; a default one is read once, at the start, and
// what the run loads is what was read then.
struct ConfigPath {
  std::filesystem::path path;
  std::optional<ConfigRead> read;
};

// The service's run body with the product's subsystems; `folder`: how taking
// the data folder went, before the logging opened its file there.
service::AgentServiceDeps agent_service_deps(const Status& folder) {
  service::AgentServiceDeps deps = service::default_agent_service_deps();
  deps.check_data_dir = [folder]() -> boost::asio::awaitable<Status> { co_return folder; };
  deps.start_hardware_monitor = []() -> boost::asio::awaitable<std::shared_ptr<void>> {
    co_return std::make_shared<std::optional<ohw::HardwareMonitorHandle>>(co_await ohw::start_hardware_monitor());
  };
  deps.remove_stale_scripts = [age = deps.timings.stale_script_age] { return remove_stale_script_files(age); };
  deps.make_metrics_collector = []() -> std::unique_ptr<MetricsSource> {
    return std::make_unique<metrics::MetricsCollector>();
  };
  deps.run_session = [timings = deps.timings](std::shared_ptr<AgentState> state) {
    transport::SessionOptions session;
    session.timings = timings;
    session.actions = std::make_shared<const transport::SessionActions>(transport::default_session_actions());
    return transport::run_websocket_session(std::move(state), std::move(session));
  };
  return deps;
}

// Only a process that writes to the data folder creates it: the services,
// the install and a run with the administrators' rights (which may install).
// A command that only reads (help, version, status, generate-config) must
// not leave behind a folder that its user owns.
bool writes_data_dir(const std::optional<cli::CliCommand>& command) {
  if (!command || std::holds_alternative<cli::Run>(*command)) return platform::process_is_elevated();
  return std::holds_alternative<cli::Service>(*command) || std::holds_alternative<cli::Watchdog>(*command) ||
         std::holds_alternative<cli::WatchdogService>(*command) || std::holds_alternative<cli::Install>(*command);
}

// Any user may create C:\config or C:\etc on Windows: a default path (one
// given by neither -c nor KESTRUM_CONFIG) is read once, for the commands that
// read it, through handles that vouch for its owners; one that someone else
// could have written counts as absent.
std::optional<ConfigRead> read_default_config_once(const cli::Cli& cli, const std::filesystem::path& path) {
  const bool reads_it = !cli.command || std::holds_alternative<cli::Run>(*cli.command) ||
                        std::holds_alternative<cli::Status>(*cli.command);
  if (!reads_it || cli.config || platform::get_env("KESTRUM_CONFIG")) return std::nullopt;
  ConfigRead read = read_default_config(path);
  if (read.refused) logging::warn(kTarget, "Ignoring config file {}: {}", platform::path_text(path), *read.refused);
  return read;
}

bool config_exists(const ConfigPath& config) {
  if (config.read) return !config.read->missing && !config.read->refused;
  std::error_code ec;
  const auto st = std::filesystem::status(config.path, ec);
  return !ec && std::filesystem::exists(st);
}

// A run with the administrators' rights writes into the data folder: one
// that could not be made the agent's own ends it, with the reason, before
// anything is written there.
boost::asio::awaitable<Status> run_in_taken_folder(const ConfigPath& config, const Status& folder) {
  if (!folder) co_return folder;
  co_return co_await run_agent(config.path, config.read);
}

boost::asio::awaitable<Status> run_without_subcommand(const ConfigPath& config, const Status& folder) {
  if (config_exists(config)) co_return co_await run_in_taken_folder(config, folder);
  if (read_embedded_site_code())
    logging::info(kTarget, "Embedded site code detected \u2014 auto-installing as service");
  else
    logging::info(kTarget, "No config file found \u2014 prompting for site code");
  co_return co_await install_service(std::nullopt, std::nullopt, false);
}

// `folder`: how taking the data folder went, for the commands that write
// there.
boost::asio::awaitable<Status> dispatch(const std::optional<cli::CliCommand>& command, const ConfigPath& config,
                                        const Status& folder) {
  if (!command) co_return co_await run_without_subcommand(config, folder);
  co_return co_await std::visit(
      Overloaded{
          [&](const cli::Run&) { return run_in_taken_folder(config, folder); },
          [&](const cli::Install& c) -> boost::asio::awaitable<Status> {
            // Nothing is written into a folder that is not the agent's own.
            if (!folder) co_return folder;
            co_return co_await install_service(c.server_url, c.api_key, c.skip_legacy_check);
          },
          [&](const cli::Uninstall&) { return uninstall_service(); },
          [&](const cli::Start&) { return start_agent_service(); },
          [&](const cli::Stop&) { return stop_agent_service(); },
          [&](const cli::Status&) { return show_status(config.path, config.read); },
          [&](const cli::GenerateConfig& c) { return generate_config(c.output); },
          [&](const cli::Service&) -> boost::asio::awaitable<Status> {
            co_return service::run_agent_service_dispatcher(agent_service_deps(folder));
          },
          [&](const cli::Watchdog&) { return watchdog::run_watchdog_dispatcher(folder); },
          [&](const cli::WatchdogService&) { return watchdog::run_watchdog_dispatcher(folder); },
      },
      *command);
}

}  // namespace

boost::asio::awaitable<MainOutcome> async_main(std::vector<std::string> args) {
  // The command line is read first, so that a command that writes to the
  // data folder takes it before the logging opens a file there; its help or
  // error is printed only once the logging is set up.
  auto parsed = cli::parse_cli(args);
  const auto* cli_read = std::get_if<cli::Cli>(&parsed);
  const bool takes_folder = cli_read != nullptr && writes_data_dir(cli_read->command);
  std::unique_ptr<logging::WriterGuard> guard;
  if (!takes_folder) guard = logging::init_logging();
  if (auto* exit = std::get_if<cli::ParserExit>(&parsed)) {
    platform::write_stdout(exit->out_text);
    platform::write_stderr(exit->err_text);
    co_return MainOutcome{exit->exit_code, {}, std::move(guard)};
  }
  const cli::Cli& cli = std::get<cli::Cli>(parsed);
  // The data folder is made the agent's own before the logging, or anything
  // else, opens a file in it; a refusal goes to the console alone.
  Status folder;
  if (takes_folder) {
    Result<data_folder::Taken> taken =
        co_await platform::run_blocking([] { return data_folder::take(platform::data_dir()); });
    const std::optional<std::string> not_taken =
        taken ? std::nullopt : std::optional<std::string>(taken.error().message());
    guard = logging::init_logging_in_taken_folder(not_taken);
    if (taken)
      data_folder::report(*taken);
    else
      folder = std::move(taken).error();
  }
  const std::filesystem::path config_path = resolve_config_path(cli.config);
  const std::optional<ConfigRead> read =
      co_await platform::run_blocking([&] { return read_default_config_once(cli, config_path); });
  // A named value: GCC 12 destroys a temporary of a co_await expression twice.
  const ConfigPath config{config_path, read};
  Status status = co_await dispatch(cli.command, config, folder);
  co_return MainOutcome{std::nullopt, std::move(status), std::move(guard)};
}

}  // namespace kestrum
