/*
 * Tests parse_cli, which yields either a Cli (an optional config path and an optional subcommand
 * variant) or a ParserExit with an exit code and texts meant for standard output and standard
 * error. The helpers parse_ok and parse_exit take out the expected alternative and record a test
 * failure for the other, so each case reads as plain expectations. The cases cover subcommands and
 * their options, the ways a value can be written, the "--" marker, the exact help and version
 * texts (exit code 0), and error messages with the usage of the failing command on standard error
 * (exit code 2).
 */
#include "entry/cli.h"

#include <gtest/gtest.h>

namespace kestrum::cli {
namespace {

using Args = std::vector<std::string>;

// On an unexpected exit the failure shows the code and the error text, and a default Cli is
// returned, so the test goes on with empty fields instead of letting std::get throw.
Cli parse_ok(const Args& args) {
  auto r = parse_cli(args);
  if (auto* exit = std::get_if<ParserExit>(&r)) {
    ADD_FAILURE() << "parser exited " << exit->exit_code << ": " << exit->err_text;
    return {};
  }
  return std::get<Cli>(r);
}

// Counterpart of parse_ok: returns the ParserExit when the parser stopped, otherwise records a
// failure and returns a default ParserExit.
ParserExit parse_exit(const Args& args) {
  auto r = parse_cli(args);
  if (auto* exit = std::get_if<ParserExit>(&r)) return *exit;
  ADD_FAILURE() << "parser accepted the command line";
  return {};
}

// Brackets each argument so empty strings stay visible in failure messages: {"-c", ""} prints as
// [-c][].
std::string joined(const Args& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

TEST(Cli, SubcommandsAndTheirArguments) {
  // With no arguments both fields stay empty; the parser does not fill in run as the command
  // itself.
  EXPECT_FALSE(parse_ok({}).command.has_value());
  EXPECT_FALSE(parse_ok({}).config.has_value());

  const Cli with_config = parse_ok({"--config", "C:\\a.toml"});
  EXPECT_EQ(with_config.config, std::filesystem::path("C:\\a.toml"));
  EXPECT_FALSE(with_config.command.has_value());
  // The short option before the subcommand sets the same program-level config as --config.
  EXPECT_EQ(parse_ok({"-c", "x.toml", "run"}).config, std::filesystem::path("x.toml"));

  // Install's options are independent: value options left out stay empty and the flag stays false
  // unless given.
  const auto install = std::get<Install>(*parse_ok({"install", "--skip-legacy-check"}).command);
  EXPECT_FALSE(install.server_url);
  EXPECT_FALSE(install.api_key);
  EXPECT_TRUE(install.skip_legacy_check);
  const auto install2 =
      std::get<Install>(*parse_ok({"install", "--server-url", "wss://h/ws", "--api-key", "k"}).command);
  EXPECT_EQ(install2.server_url, "wss://h/ws");
  EXPECT_EQ(install2.api_key, "k");
  EXPECT_FALSE(install2.skip_legacy_check);

  // Without -o, the output of generate-config is agent.toml.
  EXPECT_EQ(std::get<GenerateConfig>(*parse_ok({"generate-config"}).command).output, "agent.toml");
  EXPECT_EQ(std::get<GenerateConfig>(*parse_ok({"generate-config", "-o", "C:\\x.toml"}).command).output,
            "C:\\x.toml");

  // Hidden subcommands parse like the others.
  EXPECT_TRUE(std::holds_alternative<Service>(*parse_ok({"service"}).command));
  EXPECT_TRUE(std::holds_alternative<WatchdogService>(*parse_ok({"watchdog-service"}).command));
  EXPECT_TRUE(std::holds_alternative<Watchdog>(*parse_ok({"watchdog"}).command));
  // These indices fix the positions of the alternatives in the command variant, so reordering its
  // types breaks this check.
  const std::vector<std::pair<const char*, std::size_t>> words = {
      {"run", 0}, {"uninstall", 2}, {"start", 3}, {"stop", 4}, {"status", 5}};
  for (const auto& [word, index] : words) EXPECT_EQ(parse_ok({word}).command->index(), index) << word;
}

// The forms a value may be written in, and where the arguments end.
TEST(Cli, ValueForms) {
  // A value may follow "=", be glued to the short option, or come as the next argument. "-" and
  // the empty string are taken as values, and only the first "=" splits, so --config=x=y gives
  // x=y. A trailing "--" ends the options without adding a word.
  const std::vector<std::pair<Args, std::string>> configs = {
      {{"--config=a.toml"}, "a.toml"}, {{"-ca.toml"}, "a.toml"}, {{"-c=a.toml"}, "a.toml"},
      {{"--config", "-"}, "-"},        {{"-c", ""}, ""},          {{"--config=x=y", "--"}, "x=y"},
  };
  for (const auto& [args, config] : configs)
    EXPECT_EQ(parse_ok(args).config, std::filesystem::path(config)) << joined(args);

  // With "=", values that start with "-" or contain "=" are kept whole. Repeating a flag is
  // accepted, unlike repeating a value option (see the error cases).
  const Args install_args = {"install", "--server-url=wss://h/ws?a=b", "--api-key=-k", "--skip-legacy-check",
                            "--skip-legacy-check"};
  const auto install = std::get<Install>(*parse_ok(install_args).command);
  EXPECT_EQ(install.server_url, "wss://h/ws?a=b");
  EXPECT_EQ(install.api_key, "-k");
  EXPECT_TRUE(install.skip_legacy_check);
  EXPECT_EQ(std::get<GenerateConfig>(*parse_ok({"generate-config", "--output=o.toml"}).command).output, "o.toml");
  EXPECT_EQ(std::get<GenerateConfig>(*parse_ok({"generate-config", "-oX"}).command).output, "X");

  // After "--" every argument is a word, never an option.
  EXPECT_TRUE(std::holds_alternative<cli::Run>(*parse_ok({"--", "run"}).command));
  EXPECT_TRUE(std::holds_alternative<cli::Run>(*parse_ok({"run", "--"}).command));
  // After "--", "--help" is a plain word, so it fails as an unrecognized subcommand.
  EXPECT_EQ(parse_exit({"--", "--help"}).exit_code, 2);
}

// The program help must match byte for byte: descriptions start in one fixed column and the text
// ends with a blank line. The service and watchdog-service subcommands are not listed, while
// watchdog is.
const std::string kProgramHelp =
    "Kestrum Agent - Cross-platform RMM agent\n"
    "Usage: kestrum-agent [OPTIONS] [COMMAND]\n"
    "\n"
    "Options:\n"
    "  -V,--version                Print version\n"
    "  -h,--help                   Print help\n"
    "  -c,--config <CONFIG>        Path to configuration file. Defaults to: value of KESTRUM_CONFIG env var, or "
    "/config/config.toml if /config/ exists, or /etc/kestrum/config.toml for standard installs\n"
    "\n"
    "Commands:\n"
    "  run                         Run the agent (default)\n"
    "  install                     Install as a system service\n"
    "  uninstall                   Uninstall the system service\n"
    "  start                       Start the installed service\n"
    "  stop                        Stop the installed service\n"
    "  status                      Show agent status\n"
    "  generate-config             Generate a sample configuration file\n"
    "  watchdog                    Run the Kestrum Watchdog (second service, Windows-only)\n"
    "  help                        Print this message or the help of the given subcommand(s)\n"
    "\n";

const std::string kInstallHelp =
    "Install as a system service\n"
    "Usage: kestrum-agent install [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print help\n"
    "  --server-url <SERVER_URL>   Server WebSocket URL (e.g., wss://rmm.example.com/ws)\n"
    "  --api-key <API_KEY>         API key for authentication\n"
    "  --skip-legacy-check         Skip legacy service detection and cleanup\n"
    "\n";

// A label too long for the column pushes its description onto the next line, indented to that
// column.
const std::string kGenerateConfigHelp =
    "Generate a sample configuration file\n"
    "Usage: kestrum-agent generate-config [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print help\n"
    "  -o,--output <OUTPUT> [default: agent.toml]\n"
    "                              Output path for config file\n"
    "\n";

// Only help takes a positional, the subcommand whose help to print.
const std::string kHelpHelp =
    "Print this message or the help of the given subcommand(s)\n"
    "Usage: kestrum-agent help [OPTIONS] [command]\n"
    "\n"
    "Positionals:\n"
    "  command [COMMAND]           The subcommand whose help to print\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print help\n"
    "\n";

TEST(Cli, HelpAndVersionTexts) {
  const std::string kVersion = "kestrum-agent 0.6.27\n";
  // Help and version win over the other arguments: -V before run still prints the version, and a
  // config value before --help does not stop it. --help before a subcommand gives the program
  // help, and after one, that subcommand's help. In "run --help extra" the help is printed before
  // "extra" would be rejected. "help install -h" prints the help of help, since -h belongs to
  // help.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"--help"}, kProgramHelp},
      {{"-h"}, kProgramHelp},
      {{"help"}, kProgramHelp},
      {{"-c", "x", "--help"}, kProgramHelp},
      {{"--help", "run"}, kProgramHelp},
      {{"install", "--help"}, kInstallHelp},
      {{"install", "-h"}, kInstallHelp},
      {{"help", "install"}, kInstallHelp},
      {{"-c", "a", "help", "install"}, kInstallHelp},
      {{"install", "--api-key", "k", "--help"}, kInstallHelp},
      {{"generate-config", "--help"}, kGenerateConfigHelp},
      {{"help", "generate-config"}, kGenerateConfigHelp},
      {{"help", "--help"}, kHelpHelp},
      {{"help", "help"}, kHelpHelp},
      {{"help", "install", "-h"}, kHelpHelp},
      {{"run", "--help", "extra"},
       "Run the agent (default)\nUsage: kestrum-agent run [OPTIONS]\n\nOptions:\n"
       "  -h,--help                   Print help\n\n"},
      {{"uninstall", "--help"},
       "Uninstall the system service\nUsage: kestrum-agent uninstall [OPTIONS]\n\nOptions:\n"
       "  -h,--help                   Print help\n\n"},
      {{"start", "--help"},
       "Start the installed service\nUsage: kestrum-agent start [OPTIONS]\n\nOptions:\n"
       "  -h,--help                   Print help\n\n"},
      {{"stop", "--help"},
       "Stop the installed service\nUsage: kestrum-agent stop [OPTIONS]\n\nOptions:\n"
       "  -h,--help                   Print help\n\n"},
      {{"status", "--help"},
       "Show agent status\nUsage: kestrum-agent status [OPTIONS]\n\nOptions:\n"
       "  -h,--help                   Print help\n\n"},
      {{"help", "service"},
       "Run as Windows service (called by SCM, not for manual use)\nUsage: kestrum-agent service [OPTIONS]\n\n"
       "Options:\n  -h,--help                   Print help\n\n"},
      {{"watchdog", "--help"},
       "Run the Kestrum Watchdog (second service, Windows-only)\nUsage: kestrum-agent watchdog [OPTIONS]\n\n"
       "Options:\n  -h,--help                   Print help\n\n"},
      {{"watchdog-service", "-h"},
       "Run as watchdog Windows service (called by SCM)\nUsage: kestrum-agent watchdog-service [OPTIONS]\n\n"
       "Options:\n  -h,--help                   Print help\n\n"},
      {{"--version"}, kVersion},
      {{"-V"}, kVersion},
      {{"-V", "run"}, kVersion},
      {{"-c", "x", "--version"}, kVersion},
  };
  // Each help or version case exits 0, with the text on standard output only.
  for (const auto& [args, text] : cases) {
    const ParserExit e = parse_exit(args);
    EXPECT_EQ(e.exit_code, 0) << joined(args);
    EXPECT_EQ(e.out_text, text) << joined(args);
    EXPECT_EQ(e.err_text, "") << joined(args);
  }
}

// Each error goes to standard error with the usage of the command where parsing failed.
TEST(Cli, ErrorsGoToStandardErrorWithTheUsageOfTheirCommand) {
  const std::string program = "Usage: kestrum-agent [OPTIONS] [COMMAND]";
  const std::string run = "Usage: kestrum-agent run [OPTIONS]";
  const std::string install = "Usage: kestrum-agent install [OPTIONS]";
  const std::string generate = "Usage: kestrum-agent generate-config [OPTIONS]";
  const std::string help = "Usage: kestrum-agent help [OPTIONS] [command]";
  struct Case {
    Args args;
    std::string message;
    std::string usage;
  };
  // Subcommand names are case-sensitive, and "" or "-" count as subcommand names. "--conf" is not
  // taken as an abbreviation. An empty value after "=" is an error even though -c "" is accepted,
  // and a following option is never taken as a value. "help bogus" shows the program usage, while
  // "help install extra" shows the usage of help.
  const std::vector<Case> cases = {
      {{"bogus"}, "unrecognized subcommand 'bogus'", program},
      {{"RUN"}, "unrecognized subcommand 'RUN'", program},
      {{""}, "unrecognized subcommand ''", program},
      {{"-"}, "unrecognized subcommand '-'", program},
      {{"bogus", "--help"}, "unrecognized subcommand 'bogus'", program},
      {{"--bogus"}, "unexpected argument '--bogus' found", program},
      {{"--conf", "a"}, "unexpected argument '--conf' found", program},
      {{"-x"}, "unexpected argument '-x' found", program},
      {{"--config"}, "a value is required for '--config' but none was supplied", program},
      {{"-c"}, "a value is required for '-c' but none was supplied", program},
      {{"--config="}, "a value is required for '--config' but none was supplied", program},
      {{"--config", "--help"}, "a value is required for '--config' but none was supplied", program},
      {{"-c", "a", "-c", "b"}, "the argument '-c' cannot be used multiple times", program},
      {{"--help=x"}, "unexpected value 'x' for '--help' found; no more were expected", program},
      {{"-V=1"}, "unexpected value '1' for '-V' found; no more were expected", program},
      {{"run", "--config", "C:\\x.toml"},
       "unexpected argument '--config' found; options of the program go before the subcommand", run},
      {{"run", "-c", "x"}, "unexpected argument '-c' found; options of the program go before the subcommand", run},
      {{"run", "--version"},
       "unexpected argument '--version' found; options of the program go before the subcommand", run},
      {{"run", "extra"}, "unexpected argument 'extra' found", run},
      {{"run", "stop"}, "unexpected argument 'stop' found", run},
      {{"run", ""}, "unexpected argument '' found", run},
      {{"generate-config", "-o"}, "a value is required for '-o' but none was supplied", generate},
      {{"generate-config", "--output="}, "a value is required for '--output' but none was supplied", generate},
      {{"install", "--server-url"}, "a value is required for '--server-url' but none was supplied", install},
      {{"install", "--api-key", "--skip-legacy-check"}, "a value is required for '--api-key' but none was supplied",
       install},
      {{"install", "--skip-legacy-check=false"},
       "unexpected value 'false' for '--skip-legacy-check' found; no more were expected", install},
      {{"install", "--server-url=x", "--server-url", "y"},
       "the argument '--server-url' cannot be used multiple times", install},
      {{"install", "-o", "x"}, "unexpected argument '-o' found", install},
      {{"help", "bogus"}, "unrecognized subcommand 'bogus'", program},
      {{"help", ""}, "unrecognized subcommand ''", program},
      {{"help", "install", "extra"}, "unexpected argument 'extra' found", help},
      {{"help", "--bogus"}, "unexpected argument '--bogus' found", help},
  };
  for (const Case& c : cases) {
    const ParserExit e = parse_exit(c.args);
    EXPECT_EQ(e.exit_code, 2) << joined(c.args);
    // The layout is "error: " and the message, a blank line, the usage, a blank line, then the
    // hint to try --help.
    EXPECT_EQ(e.err_text, "error: " + c.message + "\n\n" + c.usage + "\n\nFor more information, try '--help'.\n")
        << joined(c.args);
    EXPECT_EQ(e.out_text, "") << joined(c.args);
  }
}

}  // namespace
}  // namespace kestrum::cli
