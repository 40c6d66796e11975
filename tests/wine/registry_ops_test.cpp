// Registry queries of the Windows build under Wine, on keys made with
// `reg add`, asked for by the fake server over a real session.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "wine.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The agent is started with this Windows path through -c, and the same file is written on the host
// through wine_host_path.
const char kConfigPath[] = "C:\\kestrum-registry-test\\agent.toml";
const char kKey[] = "HKLM\\SOFTWARE\\KestrumRegistryTest";

// Runs Wine's reg tool with the given arguments. A failed ASSERT_EQ inside this void helper
// returns only from the helper, so the test goes on but is marked failed.
void reg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"reg"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = run_wine_program(argv);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(WineRegistry, QueriesKeysMadeWithRegAdd) {
  // The exit code is not checked, because the key may not exist yet. Clearing what an earlier run
  // left keeps the listings below down to the two children.
  run_wine_program({"reg", "delete", kKey, "/f"});
  // Adding a subkey creates the missing parent key as well.
  reg({"add", std::string(kKey) + "\\Child One", "/f"});
  reg({"add", std::string(kKey) + "\\Child Two", "/f"});
  // /ve sets the key's unnamed default value, which the agent reports under the empty name.
  reg({"add", kKey, "/ve", "/d", "the default", "/f"});
  reg({"add", kKey, "/v", "Answer", "/t", "REG_DWORD", "/d", "42", "/f"});
  // 0x100000000 is 2^32 = 4294967296. It does not fit in 32 bits, so the full 64-bit formatting is
  // exercised.
  reg({"add", kKey, "/v", "Big", "/t", "REG_QWORD", "/d", "0x100000000", "/f"});
  // The C++ literal holds a backslash and a zero, which is reg's separator between the items of a
  // multi-string.
  reg({"add", kKey, "/v", "List", "/t", "REG_MULTI_SZ", "/d", "one\\0two", "/f"});
  // The hex digits give three bytes: 00, 1F and A0.
  reg({"add", kKey, "/v", "Blob", "/t", "REG_BINARY", "/d", "001FA0", "/f"});
  reg({"add", kKey, "/v", "Nothing", "/t", "REG_NONE", "/f"});

  const std::filesystem::path config = wine_host_path(kConfigPath);
  std::filesystem::create_directories(config.parent_path());
  FakeServer server;
  std::ofstream(config) << "[server]\nurl = \"" << server.ws_url() << "\"\napi_key = \"wine-registry\"\n";
  WineOptions options;
  options.env["NO_COLOR"] = "1";
  auto agent = start_in_wine({"-c", kConfigPath, "run"}, options);
  // The first network_state means the session is up, so requests sent after it reach an
  // authenticated agent.
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 90s)) << agent->output_so_far();

  struct Ask {
    std::string op;
    std::string path;
    json value_name;  // null: absent
  };
  // Each result r[i] is checked against asks[i]. The cases are a full hive name, a lower-case
  // spelling of the same key, values, the default value, a named value, a missing subkey, an
  // unknown hive and an operation the agent does not accept.
  const Ask asks[] = {
      {"enumerate_keys", "HKEY_LOCAL_MACHINE\\SOFTWARE\\KestrumRegistryTest", nullptr},
      {"enumerate_keys", "hklm\\software\\kestrumregistrytest", nullptr},
      {"enumerate_values", kKey, nullptr},
      {"read_value", kKey, nullptr},
      {"read_value", kKey, "Answer"},
      {"enumerate_keys", "HKLM\\SOFTWARE\\KestrumRegistryTest\\Missing", nullptr},
      {"read_value", "HKXX\\SOFTWARE", nullptr},
      {"delete_key", kKey, nullptr},
  };
  int n = 0;
  for (const Ask& a : asks) {
    // n runs from 0 to 7, so the appended digit keeps each id at 36 characters and distinct.
    json payload{{"operation_id", "00000000-0000-4000-8000-00000000000" + std::to_string(n++)},
                 {"operation_type", a.op},
                 {"path", a.path}};
    if (!a.value_name.is_null()) payload["value_name"] = a.value_name;
    server.send_text(json{{"type", "registry_operation"}, {"payload", payload}}.dump());
    // Waiting for the n-th result before sending the next ask keeps the results in ask order.
    ASSERT_TRUE(server.wait_for_type("registry_result", n, 30s)) << agent->output_so_far();
  }
  std::vector<json> r;
  for (const ReceivedFrame& f : server.texts_of_type("registry_result")) r.push_back(json::parse(f.data)["payload"]);
  ASSERT_EQ(r.size(), std::size(asks));

  EXPECT_EQ(r[0]["keys"], json::parse(R"([{"name":"Child One","path":"HKLM\\SOFTWARE\\KestrumRegistryTest\\Child One"},
                                          {"name":"Child Two","path":"HKLM\\SOFTWARE\\KestrumRegistryTest\\Child Two"}])"))
      << r[0];
  EXPECT_EQ(r[1]["keys"][0]["path"], "hklm\\software\\kestrumregistrytest\\Child One") << r[1];
  json values = json::object();
  // Values are indexed by name so their listing order does not matter. The default value lands
  // under "".
  for (const json& v : r[2]["values"]) values[v["name"].get<std::string>()] = v;
  EXPECT_EQ(values[""]["data_text"], "the default") << r[2];
  EXPECT_EQ(values["Answer"]["value_type"], "REG_DWORD");
  // 42 is 0x2A, shown as eight hex digits and then the decimal value.
  EXPECT_EQ(values["Answer"]["data_text"], "0x0000002A (42)");
  EXPECT_EQ(values["Big"]["value_type"], "REG_QWORD");
  EXPECT_EQ(values["Big"]["data_text"], "0x0000000100000000 (4294967296)");
  // The items of a multi-string are joined with " | ".
  EXPECT_EQ(values["List"]["data_text"], "one | two");
  EXPECT_EQ(values["Blob"]["data_text"], "00 1F A0");
  EXPECT_EQ(values["Nothing"]["value_type"], "REG_NONE");
  EXPECT_EQ(values["Nothing"]["data_text"], "");
  EXPECT_EQ(r[3]["value"], json::parse(R"({"name":"","value_type":"REG_SZ","data_text":"the default"})")) << r[3];
  EXPECT_EQ(r[4]["value"]["data_text"], "0x0000002A (42)");
  // A failed open gives success false and a null key list.
  EXPECT_FALSE(r[5]["success"]);
  EXPECT_EQ(r[5]["keys"], nullptr);
  const std::string missing = r[5]["error"];
  // rfind with position 0 is a prefix test. The OS text between the prefix and "(os error 2)" is
  // left free.
  EXPECT_EQ(missing.rfind("Failed to open key 'HKLM\\SOFTWARE\\KestrumRegistryTest\\Missing': ", 0), 0u) << missing;
  EXPECT_TRUE(missing.ends_with("(os error 2)")) << missing;
  EXPECT_EQ(r[6]["error"], "Unknown hive: HKXX");
  EXPECT_EQ(r[7]["error"], "Unknown operation type: delete_key");
  // Nothing was written or removed.
  const ProcessResult still = run_wine_program({"reg", "query", kKey, "/v", "Answer"});
  // An exit code of 0 shows that the key and Answer survived the delete_key ask.
  EXPECT_EQ(still.exit_code, 0);

  // SIGINT asks for a graceful end, which must exit with code 0.
  const ProcessResult ended = agent->stop(SIGINT, 30s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  run_wine_program({"reg", "delete", kKey, "/f"});
}

}  // namespace
}  // namespace kestrum::test
