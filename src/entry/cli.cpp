#include "entry/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace kestrum::cli {

namespace {

constexpr const char* kConfigHelp =
    "Path to configuration file. Defaults to: value of KESTRUM_CONFIG env var, or "
    "/config/config.toml if /config/ exists, or /etc/kestrum/config.toml for standard installs";

// CLI11's formatter, with clap's "Usage:" heading and the subcommand list
// under "Commands:".
class Formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = "Usage: " + (name.empty() ? app->get_name() : name);
    if (!app->get_options([](const CLI::Option* o) { return o->nonpositional(); }).empty())
      usage += " [OPTIONS]";
    if (!app->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); }).empty())
      usage += " [COMMAND]";
    for (const CLI::Option* o : app->get_options([](const CLI::Option* o) { return o->get_positional(); }))
      usage += " [" + o->get_name() + "]";
    return usage + "\n";
  }
};

std::string usage_of(const CLI::App* app) {
  std::string name = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) name = p->get_name() + " " + name;
  return Formatter().make_usage(app, name);
}

std::string error_exit_text(const std::string& message, const CLI::App* app) {
  return fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message, usage_of(app));
}

bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// What CLI11 lets through and the agent's command line does not: the argument
// after an option that takes a value is that value only when it is not itself
// an option ("--api-key --skip-legacy-check" lacks the key), and a flag takes
// no value ("--skip-legacy-check=false"). Returns the error message and the
// command whose usage goes with it.
std::optional<std::pair<std::string, const CLI::App*>> misplaced_value(const CLI::App& app,
                                                                       const std::vector<std::string>& args) {
  const CLI::App* scope = &app;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (!looks_like_option(arg)) {
      if (scope == &app) {
        const auto named = app.get_subcommands([&arg](const CLI::App* sub) { return sub->check_name(arg); });
        if (!named.empty()) scope = named.front();
      }
      continue;
    }
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const CLI::Option* option = scope->get_option_no_throw(name);
    if (option == nullptr) continue;  // CLI11 reports it
    const bool takes_value = option->get_items_expected_max() > 0;
    if (!takes_value && eq != std::string::npos)
      return std::pair{fmt::format("unexpected value '{}' for '{}' found; no more were expected", arg.substr(eq + 1),
                                   name),
                       scope};
    if (takes_value && eq == std::string::npos) {
      if (i + 1 < args.size() && looks_like_option(args[i + 1]))
        return std::pair{fmt::format("a value is required for '{}' but none was supplied", name), scope};
      ++i;
    }
  }
  return std::nullopt;
}

}  // namespace

std::variant<Cli, ParserExit> parse_cli(const std::vector<std::string>& args) {
  CLI::App app("Kestrum Agent - Cross-platform RMM agent", "kestrum-agent");
  app.formatter(std::make_shared<Formatter>());
  app.set_version_flag("-V,--version", "kestrum-agent " KESTRUM_VERSION, "Print version");
  app.set_help_flag("-h,--help", "Print help");
  app.require_subcommand(0, 1);

  Cli cli;
  std::string config;
  app.add_option("-c,--config", config, kConfigHelp)->option_text("<CONFIG>");

  auto sub = [&app](const char* name, const char* help, bool listed = true) {
    CLI::App* s = app.add_subcommand(name, help);
    s->set_help_flag("-h,--help", "Print help");
    s->group(listed ? "Commands" : "");
    return s;
  };

  CLI::App* run = sub("run", "Run the agent (default)");
  CLI::App* install = sub("install", "Install as a system service");
  Install install_args;
  std::string server_url, api_key;
  install->add_option("--server-url", server_url, "Server WebSocket URL (e.g., wss://rmm.example.com/ws)")
      ->option_text("<SERVER_URL>");
  install->add_option("--api-key", api_key, "API key for authentication")->option_text("<API_KEY>");
  install->add_flag("--skip-legacy-check", install_args.skip_legacy_check,
                    "Skip legacy service detection and cleanup");
  CLI::App* uninstall = sub("uninstall", "Uninstall the system service");
  CLI::App* start = sub("start", "Start the installed service");
  CLI::App* stop = sub("stop", "Stop the installed service");
  CLI::App* status = sub("status", "Show agent status");
  CLI::App* generate = sub("generate-config", "Generate a sample configuration file");
  std::string output = "agent.toml";
  generate->add_option("-o,--output", output, "Output path for config file")
      ->option_text("<OUTPUT> [default: agent.toml]");
  CLI::App* service = sub("service", "Run as Windows service (called by SCM, not for manual use)", false);
  CLI::App* watchdog = sub("watchdog", "Run the Kestrum Watchdog (second service, Windows-only)");
  CLI::App* watchdog_service = sub("watchdog-service", "Run as watchdog Windows service (called by SCM)", false);
  CLI::App* help = sub("help", "Print this message or the help of the given subcommand(s)");
  std::string help_topic;
  help->add_option("command", help_topic, "The subcommand whose help to print")->option_text("[COMMAND]");

  if (auto misplaced = misplaced_value(app, args)) return ParserExit{2, {}, error_exit_text(misplaced->first, misplaced->second)};

  std::vector<const char*> argv{"kestrum-agent"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    // A subcommand's help names the program before it ("Usage: kestrum-agent
    // install"); CLI11's own path from the top would name it twice.
    const CLI::App* target = app.get_subcommands().empty() ? &app : app.get_subcommands().front();
    return ParserExit{0, target == &app ? app.help() : target->help(app.get_name()), {}};
  } catch (const CLI::CallForAllHelp&) {
    return ParserExit{0, app.help(), {}};
  } catch (const CLI::CallForVersion& e) {
    return ParserExit{0, std::string(e.what()) + "\n", {}};
  } catch (const CLI::ParseError& e) {
    const CLI::App* failed = app.get_subcommands().empty() ? &app : app.get_subcommands().front();
    return ParserExit{2, {}, error_exit_text(e.what(), failed)};
  }

  if (help->parsed()) {
    // CLI11 prints the parsed subcommand's help from the top; forget the parse
    // so that "help" shows the program's.
    app.clear();
    if (help_topic.empty()) return ParserExit{0, app.help(), {}};
    try {
      return ParserExit{0, app.get_subcommand(help_topic)->help(app.get_name()), {}};
    } catch (const CLI::OptionNotFound&) {
      return ParserExit{2, {}, error_exit_text(fmt::format("unrecognized subcommand '{}'", help_topic), &app)};
    }
  }

  if (app.count("--config") > 0) cli.config = std::filesystem::path(config);
  if (run->parsed()) cli.command = Run{};
  if (install->parsed()) {
    if (install->count("--server-url") > 0) install_args.server_url = server_url;
    if (install->count("--api-key") > 0) install_args.api_key = api_key;
    cli.command = std::move(install_args);
  }
  if (uninstall->parsed()) cli.command = Uninstall{};
  if (start->parsed()) cli.command = Start{};
  if (stop->parsed()) cli.command = Stop{};
  if (status->parsed()) cli.command = Status{};
  if (generate->parsed()) cli.command = GenerateConfig{std::filesystem::path(output)};
  if (service->parsed()) cli.command = Service{};
  if (watchdog->parsed()) cli.command = Watchdog{};
  if (watchdog_service->parsed()) cli.command = WatchdogService{};
  return cli;
}

}  // namespace kestrum::cli
