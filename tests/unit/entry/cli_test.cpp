#include "entry/cli.h"

#include <gtest/gtest.h>

namespace kestrum::cli {
namespace {

Cli parse_ok(const std::vector<std::string>& args) {
  auto r = parse_cli(args);
  if (auto* exit = std::get_if<ParserExit>(&r)) {
    ADD_FAILURE() << "parser exited " << exit->exit_code << ": " << exit->err_text;
    return {};
  }
  return std::get<Cli>(r);
}

ParserExit parse_exit(const std::vector<std::string>& args) {
  auto r = parse_cli(args);
  if (auto* exit = std::get_if<ParserExit>(&r)) return *exit;
  ADD_FAILURE() << "parser accepted the command line";
  return {};
}

TEST(Cli, SubcommandsAndTheirArguments) {
  EXPECT_FALSE(parse_ok({}).command.has_value());
  EXPECT_FALSE(parse_ok({}).config.has_value());

  const Cli with_config = parse_ok({"--config", "C:\\a.toml"});
  EXPECT_EQ(with_config.config, std::filesystem::path("C:\\a.toml"));
  EXPECT_FALSE(with_config.command.has_value());
  EXPECT_EQ(parse_ok({"-c", "x.toml", "run"}).config, std::filesystem::path("x.toml"));

  const auto install = std::get<Install>(*parse_ok({"install", "--skip-legacy-check"}).command);
  EXPECT_FALSE(install.server_url);
  EXPECT_FALSE(install.api_key);
  EXPECT_TRUE(install.skip_legacy_check);
  const auto install2 =
      std::get<Install>(*parse_ok({"install", "--server-url", "wss://h/ws", "--api-key", "k"}).command);
  EXPECT_EQ(install2.server_url, "wss://h/ws");
  EXPECT_EQ(install2.api_key, "k");
  EXPECT_FALSE(install2.skip_legacy_check);

  EXPECT_EQ(std::get<GenerateConfig>(*parse_ok({"generate-config"}).command).output, "agent.toml");
  EXPECT_EQ(std::get<GenerateConfig>(*parse_ok({"generate-config", "-o", "C:\\x.toml"}).command).output,
            "C:\\x.toml");

  // Hidden subcommands parse like the others.
  EXPECT_TRUE(std::holds_alternative<Service>(*parse_ok({"service"}).command));
  EXPECT_TRUE(std::holds_alternative<WatchdogService>(*parse_ok({"watchdog-service"}).command));
  EXPECT_TRUE(std::holds_alternative<Watchdog>(*parse_ok({"watchdog"}).command));
  for (const char* word : {"run", "uninstall", "start", "stop", "status"})
    EXPECT_TRUE(parse_ok({word}).command.has_value()) << word;
}

TEST(Cli, ParserAnswersHelpVersionAndErrors) {
  const ParserExit version = parse_exit({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out_text, "kestrum-agent 0.6.27\n");
  EXPECT_EQ(parse_exit({"-V"}).out_text, "kestrum-agent 0.6.27\n");

  const ParserExit help = parse_exit({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out_text.find("Kestrum Agent - Cross-platform RMM agent"), std::string::npos);
  EXPECT_NE(help.out_text.find("watchdog "), std::string::npos);
  EXPECT_EQ(help.out_text.find("watchdog-service"), std::string::npos) << "hidden";
  EXPECT_EQ(help.out_text.find("  service"), std::string::npos) << "hidden";
  EXPECT_EQ(parse_exit({"help"}).out_text, help.out_text);
  EXPECT_NE(parse_exit({"help", "install"}).out_text.find("--skip-legacy-check"), std::string::npos);
  EXPECT_NE(parse_exit({"install", "--help"}).out_text.find("Skip legacy service detection and cleanup"),
            std::string::npos);
  // A subcommand's usage line names the program once, before the subcommand.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"install", "--help"}, {"help", "install"}})
    EXPECT_NE(parse_exit(args).out_text.find("\nUsage: kestrum-agent install [OPTIONS]\n"), std::string::npos)
        << parse_exit(args).out_text;

  const std::vector<std::vector<std::string>> errors = {
      {"bogus"}, {"--bogus"}, {"run", "--config", "C:\\x.toml"}, {"run", "-c", "x"},
      {"generate-config", "-o"}, {"run", "extra"}, {"install", "--server-url"}, {"run", "stop"},
      {"install", "--api-key", "--skip-legacy-check"}, {"install", "--skip-legacy-check=false"},
  };
  for (const auto& args : errors) {
    const ParserExit e = parse_exit(args);
    EXPECT_EQ(e.exit_code, 2) << args.front() << " " << args.back();
    EXPECT_NE(e.err_text.find("Usage: kestrum-agent"), std::string::npos) << e.err_text;
    EXPECT_TRUE(e.out_text.empty());
  }
}

}  // namespace
}  // namespace kestrum::cli
