/*
 * These tests cover the agent config code: parse_agent_config_toml and agent_config_to_toml, the
 * sample config, clone_agent_config, and load_agent_config with read_default_config. Reading
 * starts from defaults and skips unknown keys. A mapping fault gives a one-link error naming the
 * first fault in document order, while a TOML syntax fault rejects the whole text. Writing spells
 * out every default, so a written config reads back equal and writes back to the same bytes.
 * Loading from a path wraps read and parse failures in a two-link chain carrying the path, then
 * checks values in a fixed order; the default path is also checked for owners and links.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdio>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_dir.h"

#include <filesystem>
#include <functional>
#include <fstream>

#include <unistd.h>

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// The smallest text that parses: server is the only required table, and url and api_key are its
// required keys.
constexpr const char* kServer = "[server]\nurl = \"wss://h/ws\"\napi_key = \"k\"\n";

// On failure this reports the error and returns a default config, so the test's later comparison
// fails instead of dereferencing an error.
AgentConfig parse_ok(std::string_view text) {
  Result<AgentConfig> config = parse_agent_config_toml(text);
  EXPECT_TRUE(config.ok()) << text << "\n-> " << config.error().report();
  return config.ok() ? std::move(config).value() : AgentConfig{};
}

std::string to_toml(const AgentConfig& config) {
  Result<std::string> text = agent_config_to_toml(config);
  EXPECT_TRUE(text.ok()) << text.error().report();
  return text.ok() ? std::move(text).value() : std::string{};
}

TEST(ConfigSample, IsWrittenExactlyAsTheGoldenText) {
  // Golden bytes: tables in a fixed order, one blank line between them, and each service or
  // process as its own [[...]] entry. KESTRUM_DEFAULT_SERVER_HOST is joined in by string-literal
  // concatenation, so it has to expand to a string literal.
  EXPECT_EQ(to_toml(sample_agent_config()),
            "[server]\n"
            "url = \"wss://" KESTRUM_DEFAULT_SERVER_HOST "/ws\"\n"
            "api_key = \"your-api-key-here\"\n"
            "\n"
            "[metrics]\n"
            "interval_seconds = 60\n"
            "collect_cpu = true\n"
            "collect_memory = true\n"
            "collect_disk = true\n"
            "collect_network = true\n"
            "\n"
            "[watchdog]\n"
            "enabled = true\n"
            "check_interval_seconds = 30\n"
            "\n"
            "[[watchdog.services]]\n"
            "name = \"CagService\"\n"
            "action = \"restart\"\n"
            "max_restarts = 3\n"
            "restart_cooldown_seconds = 60\n"
            "\n"
            "[[watchdog.services]]\n"
            "name = \"Syncro\"\n"
            "action = \"restart\"\n"
            "max_restarts = 3\n"
            "restart_cooldown_seconds = 60\n"
            "\n"
            "[[watchdog.processes]]\n"
            "name = \"AEM.exe\"\n"
            "action = \"alert\"\n");
}

// Checks both that the read-back value is equal and that a second write gives the same bytes.
TEST(ConfigSample, RoundTripsToTheSameValueAndBytes) {
  const std::string first = to_toml(sample_agent_config());
  const AgentConfig read = parse_ok(first);
  EXPECT_EQ(read, sample_agent_config());
  EXPECT_EQ(to_toml(read), first);
}

TEST(ConfigRead, AbsentKeysAndTablesTakeTheirDefaults) {
  const AgentConfig only_server = parse_ok(kServer);
  EXPECT_EQ(only_server.server.url, "wss://h/ws");
  EXPECT_EQ(only_server.server.api_key, "k");
  EXPECT_EQ(only_server.server.hostname_override, std::nullopt);
  EXPECT_EQ(only_server.metrics, MetricsConfig{});
  EXPECT_EQ(only_server.metrics.interval_seconds, 60u);
  EXPECT_TRUE(only_server.metrics.collect_cpu && only_server.metrics.collect_memory &&
              only_server.metrics.collect_disk && only_server.metrics.collect_network);
  // An absent [watchdog] reads as disabled, although the sample writes enabled = true.
  EXPECT_FALSE(only_server.watchdog.enabled);
  EXPECT_EQ(only_server.watchdog.check_interval_seconds, 30u);
  EXPECT_TRUE(only_server.watchdog.services.empty());
  EXPECT_TRUE(only_server.watchdog.processes.empty());

  const AgentConfig partial = parse_ok(std::string(kServer) +
                                       "[metrics]\ncollect_disk = false\n"
                                       "[[watchdog.services]]\nname = \"Spooler\"\n"
                                       "[[watchdog.processes]]\nname = \"a.exe\"\n");
  MetricsConfig metrics;
  metrics.collect_disk = false;
  EXPECT_EQ(partial.metrics, metrics);
  // A service given only a name gets action alert, 3 restarts and a 60 s cooldown. A process given
  // only a name gets alert and no start command.
  EXPECT_EQ(partial.watchdog.services,
            (std::vector<ServiceWatch>{{"Spooler", WatchAction::Alert, 3, 60}}));
  EXPECT_EQ(partial.watchdog.processes,
            (std::vector<ProcessWatch>{{"a.exe", WatchAction::Alert, std::nullopt}}));
}

TEST(ConfigRead, EveryFormOfATableReadsAlike) {
  AgentConfig expected;
  // hostname_override = "" reads as a present empty string, not as absent.
  expected.server = {"ws://h", "k", ""};
  expected.metrics.interval_seconds = 30;
  expected.watchdog.services = {{"W32Time", WatchAction::Restart, 5, 120},
                                {"Spooler", WatchAction::Ignore, 3, 60}};
  expected.watchdog.processes = {{"a.exe", WatchAction::Restart, "C:\\a.exe -x"}};

  const char* forms[] = {
      // Headers.
      "[server]\nurl = \"ws://h\"\napi_key = \"k\"\nhostname_override = \"\"\n"
      "[metrics]\ninterval_seconds = 30\n"
      "[[watchdog.services]]\nname = \"W32Time\"\naction = \"restart\"\nmax_restarts = 5\n"
      "restart_cooldown_seconds = 120\n"
      "[[watchdog.services]]\nname = \"Spooler\"\naction = \"ignore\"\n"
      "[[watchdog.processes]]\nname = \"a.exe\"\naction = \"restart\"\nstart_command = 'C:\\a.exe -x'\n",
      // Inline tables and dotted keys.
      "server = { url = \"ws://h\", api_key = \"k\", hostname_override = \"\" }\n"
      "metrics.interval_seconds = 30\n"
      "watchdog.services = [{ name = \"W32Time\", action = \"restart\", max_restarts = 5, "
      "restart_cooldown_seconds = 120 }, { name = \"Spooler\", action = \"ignore\" }]\n"
      "watchdog.processes = [{ name = \"a.exe\", action = \"restart\", start_command = "
      "\"C:\\\\a.exe -x\" }]\n",
      // Array forms: trailing elements with defaults may be left out, extra
      // elements are ignored.
      "server = [\"ws://h\", \"k\", \"\", \"extra\"]\n"
      "metrics = [30]\n"
      "watchdog = [false, 30, [[\"W32Time\", \"restart\", 5, 120, 0], [\"Spooler\", \"ignore\"]],"
      " [[\"a.exe\", \"restart\", \"C:\\\\a.exe -x\"]]]\n",
  };
  for (const char* text : forms) EXPECT_EQ(parse_ok(text), expected) << text;
}

TEST(ConfigRead, ForeignKeysAndTablesAreIgnoredAtEveryLevel) {
  // Unknown keys are skipped at the root, inside server, in an unknown table, in a service entry
  // and in a nested watchdog table. URL differs from url only by case, so it counts as unknown and
  // url is still required.
  const AgentConfig config = parse_ok(
      "title = \"mine\"\n"
      "[server]\nurl = \"ws://h\"\napi_key = \"k\"\nURL = 5\nproxy = { host = 1 }\n"
      "[logging]\nlevel = [1, \"x\"]\n"
      "[[watchdog.services]]\nname = \"s\"\nnote = true\n"
      "[watchdog.extra]\nkey = 1\n");
  AgentConfig expected;
  expected.server = {"ws://h", "k", std::nullopt};
  expected.watchdog.services = {{"s", WatchAction::Alert, 3, 60}};
  EXPECT_EQ(config, expected);
  // Written again, the foreign keys are gone and every default is spelt out.
  EXPECT_EQ(to_toml(config),
            "[server]\nurl = \"ws://h\"\napi_key = \"k\"\n\n"
            "[metrics]\ninterval_seconds = 60\ncollect_cpu = true\ncollect_memory = true\n"
            "collect_disk = true\ncollect_network = true\n\n"
            "[watchdog]\nenabled = false\ncheck_interval_seconds = 30\nprocesses = []\n\n"
            "[[watchdog.services]]\nname = \"s\"\naction = \"alert\"\nmax_restarts = 3\n"
            "restart_cooldown_seconds = 60\n");
}

TEST(ConfigRead, NonAsciiTextReadsWhereverTomlAllowsIt) {
  // Non-ASCII bytes appear in comments, in quoted keys, in every kind of string, and in unknown
  // keys whose values (a date-time and an array) are skipped. Only the keys that map to the config
  // are checked afterwards.
  const AgentConfig config = parse_ok(
      "# caf\xC3\xA9 \xE2\x9C\x93\n"
      "\"cl\xC3\xA9\" = \"\xC3\xA9\"\n"
      "[server]\n"
      "url = \"wss://\xC3\xA9.example/ws\" # \xD0\xB5\xD1\x89\xD1\x91\n"
      "api_key = '\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87'\n"
      // After a line-ending backslash, the next character on a later line.
      "hostname_override = \"\"\"\nligne \\\n\n   \xC3\xA9 \xEF\xBB\xA0 suite\"\"\"\n"
      "[watchdog]\n"
      "when = 1979-05-27 07:32:00Z\n"
      "\"\xE5\x90\x8D\" = ['''\xC3\xA9''', { \"\xC3\xA4\" = \"\xC3\xB6\" }]\n"
      "[[watchdog.processes]]\n"
      "name = \"\xE3\x82\xB5\"\n"
      "action = \"alert\"\n"
      "start_command = '''\n\xC3\xA9\\'''\n");
  EXPECT_EQ(config.server.url, "wss://\xC3\xA9.example/ws");
  EXPECT_EQ(config.server.api_key, "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87");
  // The backslash at the end of the line removes the line break, the empty line and the leading
  // spaces up to the next character. The space before the backslash is kept.
  EXPECT_EQ(config.server.hostname_override, "ligne \xC3\xA9 \xEF\xBB\xA0 suite");
  ASSERT_EQ(config.watchdog.processes.size(), 1u);
  EXPECT_EQ(config.watchdog.processes[0].name, "\xE3\x82\xB5");
  // A literal multi-line string drops the line break right after its opening quotes and keeps the
  // backslash as written.
  EXPECT_EQ(config.watchdog.processes[0].start_command, "\xC3\xA9\\");
}

TEST(ConfigRead, ByteOrderMarkIsSkipped) {
  EXPECT_EQ(parse_ok(std::string("\xEF\xBB\xBF") + kServer), parse_ok(kServer));
}

// Each error names the first fault in the order of the document; the reader
// appends where it arose.
TEST(ConfigRead, MappingErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string s = kServer;
  // The case with only [metrics] interval_seconds = -5 reports the bad integer and not the missing
  // server, so values are checked as they are read and the missing field only afterwards. An array
  // form must hold every element up to the last one that has no default: ServerConfig needs 3 even
  // though hostname_override is optional, and a longer array is accepted.
  const Case cases[] = {
      {"", "missing field `server`"},
      {"[logging]\nx = 1\n", "missing field `server`"},
      {"[server]\n", "missing field `url`"},
      {"[server]\nurl = \"ws://h\"\n", "missing field `api_key`"},
      {"[server]\nURL = \"ws://h\"\napi_key = \"k\"\n", "missing field `url`"},
      {s + "[[watchdog.processes]]\naction = \"alert\"\n", "missing field `name`"},
      {s + "[[watchdog.services]]\nmax_restarts = 1\n", "missing field `name`"},
      // Wrong types.
      {"server = 5\n", "invalid type: integer `5`, expected struct ServerConfig"},
      {"server = \"x\"\n", "invalid type: string \"x\", expected struct ServerConfig"},
      {"metrics = true\n" + s, "invalid type: boolean `true`, expected struct MetricsConfig"},
      {"watchdog = 1.5\n" + s, "invalid type: floating point `1.5`, expected struct WatchdogConfig"},
      {"[server]\nurl = 5\napi_key = \"k\"\n", "invalid type: integer `5`, expected a string"},
      {"[server]\nurl = [\"a\"]\napi_key = \"k\"\n", "invalid type: sequence, expected a string"},
      {"[server]\nurl = { a = 1 }\napi_key = \"k\"\n", "invalid type: map, expected a string"},
      {s + "[metrics]\ninterval_seconds = 1.5\n", "invalid type: floating point `1.5`, expected u64"},
      {s + "[metrics]\ninterval_seconds = \"60\"\n", "invalid type: string \"60\", expected u64"},
      {s + "[metrics]\ncollect_cpu = 1\n", "invalid type: integer `1`, expected a boolean"},
      {s + "[watchdog]\nservices = 5\n", "invalid type: integer `5`, expected a sequence"},
      {s + "[watchdog]\nservices = [5]\n", "invalid type: integer `5`, expected struct ServiceWatch"},
      {s + "[watchdog]\nprocesses = [true]\n",
       "invalid type: boolean `true`, expected struct ProcessWatch"},
      // Integers out of the key's range.
      {s + "[metrics]\ninterval_seconds = -5\n", "invalid value: integer `-5`, expected u64"},
      {s + "[[watchdog.services]]\nname = \"x\"\nmax_restarts = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {s + "[[watchdog.services]]\nname = \"x\"\nmax_restarts = -1\n",
       "invalid value: integer `-1`, expected u32"},
      // The action's three words, in lower case only.
      {s + "[[watchdog.services]]\nname = \"x\"\naction = \"Restart\"\n",
       "unknown variant `Restart`, expected one of `alert`, `restart`, `ignore`"},
      {s + "[[watchdog.processes]]\nname = \"x\"\naction = \"\"\n",
       "unknown variant ``, expected one of `alert`, `restart`, `ignore`"},
      // Array forms that are too short.
      {"server = [\"ws://h\", \"k\"]\n", "invalid length 2, expected struct ServerConfig with 3 elements"},
      {"server = []\n", "invalid length 0, expected struct ServerConfig with 3 elements"},
      {"watchdog.services = [[]]\n" + s, "invalid length 0, expected struct ServiceWatch with 4 elements"},
      {"watchdog.processes = [[\"a.exe\", \"alert\"]]\n" + s,
       "invalid length 2, expected struct ProcessWatch with 3 elements"},
      // Keys are read in the order of the document, not alphabetically.
      {"[metrics]\ninterval_seconds = -5\n", "invalid value: integer `-5`, expected u64"},
      {s + "[watchdog]\ncheck_interval_seconds = \"w\"\n[metrics]\ninterval_seconds = \"m\"\n",
       "invalid type: string \"w\", expected u64"},
      {"[server]\napi_key = 1\nurl = 2\n", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    const Result<AgentConfig> config = parse_agent_config_toml(c.text);
    ASSERT_FALSE(config.ok()) << c.text;
    // parse_agent_config_toml adds no context link; only load_agent_config wraps the error with
    // the path.
    EXPECT_EQ(config.error().chain().size(), 1u) << config.error().report();
    // rfind(..., 0) == 0 is a prefix test, so the location text after the message is not compared.
    EXPECT_EQ(config.error().message().rfind(c.message, 0), 0u)
        << c.text << "\n-> " << config.error().message() << "\nexpected: " << c.message;
  }
}

TEST(ConfigRead, TomlErrorsRejectTheWholeDocument) {
  const std::string s = kServer;
  // Each text has a TOML syntax fault: a key or table given twice, a dotted key defining server
  // before its header, an unclosed bracket or string, bytes that are not UTF-8, or non-ASCII where
  // the grammar allows none. Any of these fails the whole parse, even inside keys the mapping
  // would skip.
  const std::string cases[] = {
      "[server]\nurl = \"ws://h\"\nurl = \"ws://i\"\napi_key = \"k\"\n",  // key twice
      s + "[server]\n",                                                  // table twice
      "server.url = \"x\"\n" + s,                                        // dotted key, then header
      "[server\n",
      "[server]\nurl = \"unterminated\n",
      "[server]\nurl = \"ws://h\"\napi_key = \"\xC3\"\n",  // not UTF-8
      // Non-ASCII characters where TOML allows none, some of them in the
      // ranges that the TOML library cannot classify by itself.
      "\xC3\xA9 = 1\n" + s,
      s + "x = 1 \xC3\xA9\n",
      s + "x = 1.\"\xC3\xA9\"\n",
      s + "x = 0x1'\xD1\x93'\n",
      s + "x = 1979-05-27 07:32\"\xE3\x80\x81\"\n",
      s + "x = 1979-05-27 0 '\xC3\xA9'\n",
      s + "x = [1, 2\xEF\xBB\xA0]\n",
      s + "x = \"\"\"\\\xC3\xA9\"\"\"\n",
      s + "x = \"\"\"\\ \xC3\xA9\n\"\"\"\n",
  };
  for (const std::string& text : cases) {
    const Result<AgentConfig> config = parse_agent_config_toml(text);
    ASSERT_FALSE(config.ok()) << text;
    // For syntax faults only a non-empty message is required; its wording is not compared.
    EXPECT_FALSE(config.error().message().empty());
  }
}

TEST(ConfigWrite, OptionalTextsAndEmptyLists) {
  AgentConfig config;
  config.server = {"ws://h", "k", std::nullopt};
  std::string text = to_toml(config);
  // A nullopt hostname_override is left out of the text, and no [[ appears because both lists are
  // empty.
  EXPECT_EQ(text.find("hostname_override"), std::string::npos);
  EXPECT_EQ(text.find("[["), std::string::npos);
  EXPECT_TRUE(text.ends_with("[watchdog]\nenabled = false\ncheck_interval_seconds = 30\n"
                             "services = []\nprocesses = []\n"))
      << text;

  // A present but empty hostname_override is written, unlike nullopt.
  config.server.hostname_override = "";
  config.watchdog.processes = {{"p", WatchAction::Ignore, "run"}};
  text = to_toml(config);
  EXPECT_NE(text.find("api_key = \"k\"\nhostname_override = \"\"\n\n[metrics]"), std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("check_interval_seconds = 30\nservices = []\n\n"
                             "[[watchdog.processes]]\nname = \"p\"\naction = \"ignore\"\n"
                             "start_command = \"run\"\n"))
      << text;
}

TEST(ConfigWrite, AwkwardTextsReadBackUnchanged) {
  AgentConfig config = sample_agent_config();
  // The key mixes quotes, a backslash, control characters, a NUL, DEL, non-ASCII text and ''' to
  // exercise the writer's escaping. The round trip must preserve every byte.
  config.server.api_key = "quote\" back\\slash tab\t nl\n cr\r ff\f bs\b nul" + std::string(1, '\0') +
                          " del\x7F unit\x1F é ✓ 🙂 '''";
  config.server.hostname_override = "\"\"\"";
  // A name that looks like a TOML header must stay a string value and must not start a new table
  // when read back.
  config.watchdog.services[0].name = "[[watchdog.services]]\nname = \"evil\"";
  const AgentConfig back = parse_ok(to_toml(config));
  EXPECT_EQ(back, config);
}

TEST(ConfigWrite, IntegersBeyondTomlRangeCannotBeWritten) {
  AgentConfig config = sample_agent_config();
  // 2^63 - 1 is the largest TOML integer and can be written. 2^63 cannot, because TOML integers
  // are signed 64-bit.
  config.metrics.interval_seconds = 9223372036854775807ull;
  EXPECT_TRUE(agent_config_to_toml(config).ok());
  config.metrics.interval_seconds = 9223372036854775808ull;
  EXPECT_FALSE(agent_config_to_toml(config).ok());
  config.metrics.interval_seconds = 60;
  // ~0ull is the u64 maximum, and the same range check applies to a service's cooldown.
  config.watchdog.services[1].restart_cooldown_seconds = ~0ull;
  EXPECT_FALSE(agent_config_to_toml(config).ok());
}

TEST(ConfigClone, IsAnEqualIndependentCopy) {
  const AgentConfig original = sample_agent_config();
  // Changing the copy's service name and url leaves the original equal to a fresh sample, so the
  // copy shares nothing the test can change.
  AgentConfig copy = clone_agent_config(original);
  EXPECT_EQ(copy, original);
  copy.watchdog.services[0].name = "changed";
  copy.server.url.append("x");
  EXPECT_EQ(original, sample_agent_config());
}

class ConfigLoad : public ::testing::Test {
 protected:

  fs::path write(std::string_view text) {
    // Each call truncates and rewrites the same agent.toml, so a later load sees only the newest
    // text.
    const fs::path path = dir_ / "agent.toml";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }

  test::TempDir temp_{"kestrum-config"};
  // dir_ refers into temp_, so temp_ must be declared first to be built before it.
  const fs::path& dir_ = temp_.path();
};

TEST_F(ConfigLoad, ValidationChecksInOrder) {
  struct Case {
    std::string url, api_key;
    std::uint64_t interval = 60, check_interval = 30;
    bool watchdog_enabled = false;
    const char* message;  // nullptr: loads
  };
  const Case cases[] = {
      {"", "", 60, 30, false, "Server URL cannot be empty"},
      {"", "k", 9, 4, false, "Server URL cannot be empty"},
      {"http://h", "", 60, 30, false, "Server URL must start with ws:// or wss://"},
      {"WS://h", "k", 60, 30, false, "Server URL must start with ws:// or wss://"},
      {" ws://h", "k", 60, 30, false, "Server URL must start with ws:// or wss://"},
      {"ws://", "", 9, 4, false, "API key cannot be empty"},
      {"ws://", " ", 60, 30, false, nullptr},
      {"wss://h", "k", 9, 4, false, "Metrics interval must be at least 10 seconds"},
      {"wss://h", "k", 0, 30, false, "Metrics interval must be at least 10 seconds"},
      {"wss://h", "k", 10, 4, false, "Watchdog check interval must be at least 5 seconds"},
      {"wss://h", "k", 10, 4, true, "Watchdog check interval must be at least 5 seconds"},
      {"wss://h", "k", 10, 5, false, nullptr},
  };
  for (const Case& c : cases) {
    AgentConfig config;
    config.server = {c.url, c.api_key, std::nullopt};
    config.metrics.interval_seconds = c.interval;
    config.watchdog.check_interval_seconds = c.check_interval;
    config.watchdog.enabled = c.watchdog_enabled;
    // Each case is loaded from the text agent_config_to_toml produced, so loading and validation
    // see exactly that output.
    const fs::path path = write(to_toml(config));
    const Result<AgentConfig> loaded = load_agent_config(path);
    if (c.message == nullptr) {
      ASSERT_TRUE(loaded.ok()) << c.url << " " << loaded.error().report();
      EXPECT_EQ(*loaded, config);
    } else {
      ASSERT_FALSE(loaded.ok()) << c.message;
      // A validation error is a single link with no path context, unlike read and parse failures.
      EXPECT_EQ(loaded.error().chain(), std::vector<std::string>{c.message});
    }
  }
}

TEST_F(ConfigLoad, ReadAndParseFailuresCarryThePathAndTheirCause) {
  const fs::path missing = dir_ / "missing.toml";
  const std::string path_text = (dir_ / "agent.toml").string();
  const fs::path fifo = dir_ / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path large = dir_ / "large.toml";
  // One byte past kMaxConfigBytes, which must be refused before parsing.
  std::ofstream(large) << std::string(kMaxConfigBytes + 1, '#');
  struct Case {
    fs::path path;
    std::vector<std::string> chain;
  };
  // The empty path fails as a missing file, and the first link's path part is left empty. OS
  // failures keep their error text and number as the second link.
  const std::vector<Case> cases = {
      {missing,
       {"Failed to read config file: " + missing.string(), "No such file or directory (os error 2)"}},
      {"", {"Failed to read config file: ", "No such file or directory (os error 2)"}},
      {dir_, {"Failed to read config file: " + dir_.string(), "Is a directory (os error 21)"}},
      // Read for ever (a device) or blocked until a writer comes (a FIFO).
      {"/dev/zero", {"Failed to read config file: /dev/zero", "not a regular file"}},
      {fifo, {"Failed to read config file: " + fifo.string(), "not a regular file"}},
      {large, {"Failed to read config file: " + large.string(), "file is larger than 1 MiB"}},
  };
  for (const Case& c : cases) {
    const Result<AgentConfig> loaded = load_agent_config(c.path);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().chain(), c.chain);
  }

  // Exactly the limit is read (and then parsed).
  std::string at_limit = std::string(kServer) + "#";
  // kServer is followed by one long comment line of '#' up to exactly kMaxConfigBytes, so the text
  // still parses.
  at_limit.resize(kMaxConfigBytes, '#');
  EXPECT_TRUE(load_agent_config(write(at_limit)).ok());

  // The trailing byte makes the text invalid UTF-8. This is caught while reading, so the chain
  // says Failed to read, not Failed to parse.
  Result<AgentConfig> loaded = load_agent_config(write(std::string(kServer) + "# caf\xE9\n"));
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().chain(), (std::vector<std::string>{"Failed to read config file: " + path_text,
                                                              "stream did not contain valid UTF-8"}));

  // A mapping fault loaded from a path gets the parse context as its first link and the parser's
  // message, with its location, as the second.
  loaded = load_agent_config(write("[server]\nurl = \"ws://h\"\n"));
  ASSERT_FALSE(loaded.ok());
  ASSERT_EQ(loaded.error().chain().size(), 2u);
  EXPECT_EQ(loaded.error().message(), "Failed to parse config file: " + path_text);
  EXPECT_EQ(loaded.error().chain()[1].rfind("missing field `api_key`", 0), 0u)
      << loaded.error().chain()[1];
}

// The stand-in trusts root and the process's own user and treats a symbolic
// link as Windows treats a junction; handing a file or a folder to another
// user needs root.
TEST_F(ConfigLoad, DefaultPathIsUsedOnlyWhenNoOtherUserOwnsItOrAFolderAboveIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const fs::path folder = dir_ / "config";
  const fs::path file = folder / "config.toml";
  const fs::path elsewhere = dir_ / "elsewhere";
  // Changes the owner of the link itself rather than its target, and gid -1 leaves the group
  // unchanged.
  const auto owned_by_other = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), 65534, static_cast<gid_t>(-1)), 0); };
  const std::string not_trusted = ", not by SYSTEM, Administrators, TrustedInstaller or this process's account";
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool missing;
    std::string refused;  // "": read
  };
  // Each case starts from a root-owned folder and file holding kServer, and plant() then changes
  // one thing.
  const std::vector<Case> cases = {
      {"root's file in root's folders", [] {}, false, ""},
      {"nothing there", [&] { fs::remove(file); }, true, ""},
      {"the file another user's", [&] { owned_by_other(file); }, false,
       "the file " + file.string() + " is owned by nobody (uid 65534)" + not_trusted},
      {"the folder another user's, the file root's", [&] { owned_by_other(folder); }, false,
       "the folder " + folder.string() + " is owned by nobody (uid 65534)" + not_trusted},
      {"the folder a link to root's folder",
       [&] {
         // The folder's path becomes a symbolic link to the moved real folder, so the file is
         // reached through a link.
         fs::rename(folder, elsewhere);
         fs::create_directory_symlink(elsewhere, folder);
       },
       false, "the folder " + folder.string() + " is a link or junction"},
      {"the file a link to root's file",
       [&] {
         // The file is moved out and its path replaced by a symbolic link to it.
         fs::rename(file, elsewhere);
         fs::create_symlink(elsewhere, file);
       },
       false, "the file " + file.string() + " is a link or junction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both paths are cleared on every round, because earlier plants renamed or replaced them.
    fs::remove_all(folder);
    fs::remove_all(elsewhere);
    fs::create_directories(folder);
    std::ofstream(file) << kServer;
    c.plant();

    // read_default_config reports absence and refusal. load_agent_config is then given that read
    // instead of looking the path up by itself.
    const ConfigRead read = read_default_config(file);
    EXPECT_EQ(read.missing, c.missing);
    EXPECT_EQ(read.refused.value_or(""), c.refused);
    const Result<AgentConfig> loaded = load_agent_config(file, read);
    // A missing default file also fails the load. For it only the read context is checked, since
    // there is no refusal text.
    if (c.refused.empty() && !c.missing) {
      EXPECT_TRUE(loaded.ok()) << loaded.error().report();
      continue;
    }
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), "Failed to read config file: " + file.string());
    if (!c.refused.empty()) EXPECT_EQ(loaded.error().chain()[1], c.refused);
  }
}

// A user who owns the folder of a default path flips a planted file in and
// out of it while elevated runs start: what a run loads is what it read
// through the handles that vouched for it, so the planted file is never
// loaded, whether it was there at the start or came later.
TEST_F(ConfigLoad, DefaultPathRaceNeverLoadsThePlantedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the flipping user as another uid";
  const fs::path folder = dir_ / "config";
  const fs::path file = folder / "config.toml";
  fs::create_directories(folder);
  // The folder and the parked file go to uid 65534, so the child can rename within the folder
  // after dropping to that uid.
  const fs::path parked = folder / "parked.toml";
  std::ofstream(parked) << "[server]\nurl = \"ws://planted.example.test/ws\"\napi_key = \"planted\"\n";
  for (const fs::path& p : {folder, parked}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  // Only system calls in the child: the test process has other threads.
  const pid_t flipper = ::fork();
  ASSERT_GE(flipper, 0);
  if (flipper == 0) {
    // The group is dropped before the user, because after setuid the process can no longer change
    // its group. Exit code 2 marks a failed drop.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // Moves the planted file in and out of place every 400 µs until the parent kills the child.
    for (;;) {
      ::rename(parked.c_str(), file.c_str());
      ::usleep(400);
      ::rename(file.c_str(), parked.c_str());
      ::usleep(400);
    }
  }
  int planted_loads = 0;
  int refused = 0;
  // Each of the 40 runs reads, waits 1 ms while the flipping goes on, then loads from the same
  // read.
  for (int run = 0; run < 40; ++run) {
    const ConfigRead read = read_default_config(file);
    if (read.refused) ++refused;
    // The rest of the start-up (identity, enrollment) lies between the read
    // and the load; the flipping goes on meanwhile.
    ::usleep(1000);
    const Result<AgentConfig> loaded = load_agent_config(file, read);
    // Only the planted file has api_key planted, so this counts the loads of it.
    if (loaded.ok() && loaded->server.api_key == "planted") ++planted_loads;
  }
  ::kill(flipper, SIGKILL);
  ::waitpid(flipper, nullptr, 0);
  // A run may be refused or find nothing, but it must never load the planted file.
  EXPECT_EQ(planted_loads, 0);
  std::printf("default-path race: 40 runs, %d refused (the rest absent), planted file loaded %d times\n", refused,
              planted_loads);
}

TEST_F(ConfigLoad, ByteOrderMarkAndTheSampleLoad) {
  const Result<AgentConfig> plain = load_agent_config(write(kServer));
  const Result<AgentConfig> marked = load_agent_config(write(std::string("\xEF\xBB\xBF") + kServer));
  ASSERT_TRUE(plain.ok() && marked.ok());
  // The byte order mark is skipped on the loading path as well as in the parser.
  EXPECT_EQ(*plain, *marked);

  const Result<AgentConfig> sample = load_agent_config(write(to_toml(sample_agent_config())));
  ASSERT_TRUE(sample.ok()) << sample.error().report();
  EXPECT_EQ(*sample, sample_agent_config());
}

}  // namespace
}  // namespace kestrum
