/*
 * Parses the agent's command line into either a Cli value or a ParserExit carrying an exit code
 * and text, for help, version or errors. Static tables describe every option and command. A Parser
 * walks the arguments once, starting at program scope and switching scope at the first positional,
 * which names a subcommand. Options are looked up only among the current scope's options and
 * stored per option id, and finish turns them into the matching CliCommand alternative. Help and
 * usage text are built from the same tables.
 */
#include "entry/cli.h"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/version.h"

namespace kestrum::cli {

namespace {

// Every option of the command line; an option's values are kept by this id.
enum OptionId : std::size_t { kHelp, kVersion, kConfig, kServerUrl, kApiKey, kSkipLegacyCheck, kOutput, kOptionCount };

// One row of kOptions; each lookup indexes kOptions by OptionId, so a row's position must equal
// its id.
struct Option {
  char short_name;                      // 0: none
  std::string_view long_name;
  std::string_view value_name;          // empty: a flag
  std::string_view help;
  std::string_view default_value = {};  // shown in the help only; the command applies it
};

// Rows must stay in OptionId order.
constexpr std::array<Option, kOptionCount> kOptions = {{
    {'h', "help", {}, "Print help"},
    {'V', "version", {}, "Print version"},
    {'c', "config", "CONFIG",
     "Path to configuration file. Defaults to: value of KESTRUM_CONFIG env var, or /config/config.toml if "
     "/config/ exists, or /etc/kestrum/config.toml for standard installs"},
    {0, "server-url", "SERVER_URL", "Server WebSocket URL (e.g., wss://rmm.example.com/ws)"},
    {0, "api-key", "API_KEY", "API key for authentication"},
    {0, "skip-legacy-check", {}, "Skip legacy service detection and cleanup"},
    {'o', "output", "OUTPUT", "Output path for config file", "agent.toml"},
}};

// A command with listed false is left out of the program's Commands list but still parses; options
// is the only set accepted after it.
struct Command {
  std::string_view name;
  std::string_view about;
  bool listed;
  std::span<const OptionId> options;
};

// Options accepted before any subcommand; only the --config value among them reaches Cli.
constexpr std::array<OptionId, 3> kProgramOptions = {kVersion, kHelp, kConfig};
constexpr std::array<OptionId, 1> kHelpOnly = {kHelp};
constexpr std::array<OptionId, 4> kInstallOptions = {kHelp, kServerUrl, kApiKey, kSkipLegacyCheck};
constexpr std::array<OptionId, 2> kGenerateOptions = {kHelp, kOutput};

constexpr Command kProgram = {"kestrum-agent", "Kestrum Agent - Cross-platform RMM agent", true, kProgramOptions};

// In the order of the CliCommand alternatives, then the parser's own "help".
constexpr std::array<Command, 11> kCommands = {{
    {"run", "Run the agent (default)", true, kHelpOnly},
    {"install", "Install as a system service", true, kInstallOptions},
    {"uninstall", "Uninstall the system service", true, kHelpOnly},
    {"start", "Start the installed service", true, kHelpOnly},
    {"stop", "Stop the installed service", true, kHelpOnly},
    {"status", "Show agent status", true, kHelpOnly},
    {"generate-config", "Generate a sample configuration file", true, kGenerateOptions},
    {"service", "Run as Windows service (called by SCM, not for manual use)", false, kHelpOnly},
    {"watchdog", "Run the Kestrum Watchdog (second service, Windows-only)", true, kHelpOnly},
    {"watchdog-service", "Run as watchdog Windows service (called by SCM)", false, kHelpOnly},
    {"help", "Print this message or the help of the given subcommand(s)", true, kHelpOnly},
}};
// The help entry is last, so its index equals the number of CliCommand alternatives, as the
// static_assert checks; command_at relies on each earlier entry's index matching its alternative.
constexpr std::size_t kHelpCommand = kCommands.size() - 1;
static_assert(kHelpCommand == std::variant_size_v<CliCommand>);

constexpr std::string_view kHelpTopicUsage = "[command]";
constexpr std::string_view kHelpTopicLine = "command [COMMAND]";
constexpr std::string_view kHelpTopicHelp = "The subcommand whose help to print";

const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// Only the help command adds its topic positional to the usage line.
std::string usage_of(const Command& command) {
  if (&command == &kProgram) return "Usage: kestrum-agent [OPTIONS] [COMMAND]\n";
  std::string usage = fmt::format("Usage: kestrum-agent {} [OPTIONS]", command.name);
  if (&command == &kCommands[kHelpCommand]) usage += fmt::format(" {}", kHelpTopicUsage);
  return usage + "\n";
}

// One help entry: the name column is padded to a fixed width; a longer name
// puts its help on the next line.
void append_entry(std::string& out, std::string_view name, std::string_view help) {
  // "--skip-legacy-check" (19 characters) is padded to 28, and its help follows on the same line;
  // "-o,--output <OUTPUT> [default: agent.toml]" (42 characters) is too long, so its help goes on
  // the next line, indented to the column.
  constexpr std::size_t kColumn = 28;
  if (name.size() < kColumn)
    out += fmt::format("  {:<{}}{}\n", name, kColumn, help);
  else
    out += fmt::format("  {}\n  {:<{}}{}\n", name, "", kColumn, help);
}

// Builds the about line and usage, then Positionals (help command only), the scope's Options in
// table order, and, for the program alone, the listed Commands.
std::string help_of(const Command& command) {
  std::string out = fmt::format("{}\n{}\n", command.about, usage_of(command));
  if (&command == &kCommands[kHelpCommand]) {
    out += "Positionals:\n";
    append_entry(out, kHelpTopicLine, kHelpTopicHelp);
    out += "\n";
  }
  out += "Options:\n";
  for (const OptionId id : command.options) {
    const Option& o = kOptions[id];
    std::string name = o.short_name != 0 ? fmt::format("-{},--{}", o.short_name, o.long_name)
                                         : fmt::format("--{}", o.long_name);
    if (!o.value_name.empty()) name += fmt::format(" <{}>", o.value_name);
    if (!o.default_value.empty()) name += fmt::format(" [default: {}]", o.default_value);
    append_entry(out, name, o.help);
  }
  out += "\n";
  if (&command == &kProgram) {
    out += "Commands:\n";
    for (const Command& c : kCommands)
      if (c.listed) append_entry(out, c.name, c.about);
    out += "\n";
  }
  return out;
}

// Exit code 2; the message and the scope's usage go in the third field, and the second stays
// empty.
ParserExit error_exit(std::string_view message, const Command& command) {
  return ParserExit{
      2, {}, fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message, usage_of(command))};
}

// A value that looks like an option is an option forgotten after one that
// takes a value ("--api-key --skip-legacy-check" lacks the key); "-" alone is
// a value.
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// Each caller passes one kind of name and leaves the other as 0 or empty; only the given command's
// own options are searched.
std::optional<OptionId> find_option(const Command& command, std::string_view long_name, char short_name) {
  for (const OptionId id : command.options) {
    const Option& o = kOptions[id];
    if ((short_name != 0 && o.short_name == short_name) || (!long_name.empty() && o.long_name == long_name)) return id;
  }
  return std::nullopt;
}

// A fold over every alternative index emplaces the one equal to index; an index out of range
// leaves the default first alternative.
CliCommand command_at(std::size_t index) {
  CliCommand command;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? static_cast<void>(command.emplace<I>()) : static_cast<void>(0)), ...);
  }(std::make_index_sequence<std::variant_size_v<CliCommand>>{});
  return command;
}

class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args) : args_(args) {}

  // next_ is advanced before dispatch, so apply can take the following argument as a value by
  // advancing it further. After "--", every argument is positional, and the first exit ends
  // parsing.
  std::variant<Cli, ParserExit> parse() {
    bool options_ended = false;
    for (next_ = 0; next_ < args_.size();) {
      const std::string_view arg = args_[next_++];
      std::optional<ParserExit> exit;
      if (!options_ended && arg == "--")
        options_ended = true;
      else if (!options_ended && arg.starts_with("--"))
        exit = long_option(arg);
      else if (!options_ended && looks_like_option(arg))
        exit = short_options(arg);
      else
        exit = positional(arg);
      if (exit) return std::move(*exit);
    }
    return finish();
  }

 private:
  std::optional<ParserExit> long_option(std::string_view arg) {
    // "--api-key=abc" splits into the name "--api-key" and the value "abc"; without '=', apply may
    // take the next argument.
    const std::size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const std::optional<OptionId> id = find_option(*scope_, name.substr(2), 0);
    // An option unknown here but known to the program gets a hint that program options go before
    // the subcommand.
    if (!id) return unknown_option(name, find_option(kProgram, name.substr(2), 0).has_value());
    if (eq == std::string_view::npos) return apply(*id, name, std::nullopt);
    return apply(*id, name, arg.substr(eq + 1));
  }

  // Short flags may be grouped (-hV); a short option that takes a value takes
  // the rest of the word (-ofile, -o=file) or else the next argument.
  std::optional<ParserExit> short_options(std::string_view arg) {
    // "-hV": 'h' is a flag whose apply returns the help exit at once, so 'V' is never reached.
    // "-ofile": 'o' takes a value, so "file" becomes it.
    for (std::size_t i = 1; i < arg.size(); ++i) {
      const std::string name = fmt::format("-{}", arg[i]);
      const std::optional<OptionId> id = find_option(*scope_, {}, arg[i]);
      if (!id) return unknown_option(name, find_option(kProgram, {}, arg[i]).has_value());
      const std::string_view rest = arg.substr(i + 1);
      if (rest.starts_with('=')) return apply(*id, name, rest.substr(1));
      if (!kOptions[*id].value_name.empty()) return apply(*id, name, rest.empty() ? std::nullopt : std::optional(rest));
      // A flag that is simply recorded returns nothing, and the loop moves on to the next grouped
      // letter.
      if (auto exit = apply(*id, name, std::nullopt)) return exit;
    }
    return std::nullopt;
  }

  // attached: the value written into the same argument ("--opt=value"), if any.
  std::optional<ParserExit> apply(OptionId id, std::string_view name, std::optional<std::string_view> attached) {
    const Option& option = kOptions[id];
    if (option.value_name.empty()) {
      if (attached)
        return error_exit(fmt::format("unexpected value '{}' for '{}' found; no more were expected", *attached, name),
                          *scope_);
      if (id == kHelp) return ParserExit{0, help_of(*scope_), {}};
      if (id == kVersion) return ParserExit{0, fmt::format("kestrum-agent {}\n", agent_version()), {}};
      // A flag is stored as an empty string, which finish tests with has_value; flags skip the
      // repeat check below, so they may be repeated.
      values_[id] = std::string();
      return std::nullopt;
    }
    std::optional<std::string_view> value = attached;
    // The next argument becomes the value only if it does not look like an option, so "--api-key
    // --skip-legacy-check" fails instead of using the flag as the key.
    if (!value && next_ < args_.size() && !looks_like_option(args_[next_])) value = args_[next_++];
    // An attached empty value such as "--output=" fails, while a separate empty argument is
    // accepted as an empty value.
    if (!value || (attached && value->empty()))
      return error_exit(fmt::format("a value is required for '{}' but none was supplied", name), *scope_);
    // A second value for the same option is an error; it does not override the first.
    if (values_[id]) return error_exit(fmt::format("the argument '{}' cannot be used multiple times", name), *scope_);
    values_[id] = std::string(*value);
    return std::nullopt;
  }

  ParserExit unknown_option(std::string_view name, bool of_program) {
    if (of_program && scope_ != &kProgram)
      return error_exit(
          fmt::format("unexpected argument '{}' found; options of the program go before the subcommand", name),
          *scope_);
    return error_exit(fmt::format("unexpected argument '{}' found", name), *scope_);
  }

  // At program scope, the first positional picks the subcommand; the help command takes one topic;
  // any other positional is an error.
  std::optional<ParserExit> positional(std::string_view arg) {
    if (scope_ == &kProgram) {
      const Command* command = find_command(arg);
      if (command == nullptr) return error_exit(fmt::format("unrecognized subcommand '{}'", arg), kProgram);
      scope_ = command;
      return std::nullopt;
    }
    if (scope_ == &kCommands[kHelpCommand] && !help_topic_) {
      help_topic_ = std::string(arg);
      return std::nullopt;
    }
    return error_exit(fmt::format("unexpected argument '{}' found", arg), *scope_);
  }

  std::variant<Cli, ParserExit> finish() {
    if (scope_ == &kCommands[kHelpCommand]) {
      // "help" alone prints the program help, and "help install" prints that command's help; an
      // unknown topic errors against the program usage.
      if (!help_topic_) return ParserExit{0, help_of(kProgram), {}};
      const Command* topic = find_command(*help_topic_);
      if (topic == nullptr) return error_exit(fmt::format("unrecognized subcommand '{}'", *help_topic_), kProgram);
      return ParserExit{0, help_of(*topic), {}};
    }
    Cli cli;
    if (values_[kConfig]) cli.config = std::filesystem::path(*values_[kConfig]);
    if (scope_ == &kProgram) return cli;
    // The pointer's offset into kCommands is the alternative index: "install", at offset 1,
    // becomes the second alternative.
    CliCommand command = command_at(static_cast<std::size_t>(scope_ - kCommands.data()));
    if (auto* install = std::get_if<Install>(&command)) {
      install->server_url = values_[kServerUrl];
      install->api_key = values_[kApiKey];
      install->skip_legacy_check = values_[kSkipLegacyCheck].has_value();
    }
    if (auto* generate = std::get_if<GenerateConfig>(&command))
      generate->output = std::filesystem::path(values_[kOutput].value_or(std::string(kOptions[kOutput].default_value)));
    cli.command = std::move(command);
    return cli;
  }

  // A reference only: the argument vector must outlive the Parser, as it does within parse_cli's
  // single call.
  const std::vector<std::string>& args_;
  std::size_t next_ = 0;
  const Command* scope_ = &kProgram;
  std::array<std::optional<std::string>, kOptionCount> values_;
  std::optional<std::string> help_topic_;
};

}  // namespace

std::variant<Cli, ParserExit> parse_cli(const std::vector<std::string>& args) { return Parser(args).parse(); }

}  // namespace kestrum::cli
