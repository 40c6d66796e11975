// The user inventory: what the collection script prints as the agent reads
// it, the collection through a stand-in of System32's powershell.exe (never
// the one first on PATH), and the stamp of the last collection.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "actions/stand_ins.h"
#include "actions/users.h"
#include "entry/runtime.h"
#include "log_capture.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
using protocol::UserAccount;
using protocol::UserGroup;
using protocol::UserInventory;

// The log target that log.of filters on.
constexpr std::string_view kUsers = "kestrum_agent::users";

// Each account() value equals what the parser reads from entry() with the same name and enabled
// value.
UserAccount account(std::string name, bool enabled = false) {
  UserAccount a;
  a.username = std::move(name);
  a.account_type = "local";
  a.enabled = enabled;
  return a;
}

// enabled is spliced in as raw JSON, so callers can pass quoted text, numbers or null. extra goes
// in before the closing brace, so it can add keys or repeat existing ones.
std::string entry(const std::string& name, const std::string& enabled = "false", const std::string& extra = "") {
  return R"({"username":")" + name + R"(","account_type":"local","enabled":)" + enabled +
         R"(,"password_never_expires":false,"password_expired":false,"is_admin":false)" + extra + "}";
}

TEST(UserInventoryReading, WhatTheScriptPrints) {
  UserInventory full;
  {
    UserAccount a;
    a.username = "ann";
    a.display_name = "Ann Example";
    a.account_type = "domain";
    a.enabled = true;
    a.password_never_expires = true;
    a.last_logon = "2024-05-01T10:00:00Z";
    a.is_admin = true;
    a.email = "ann@example.com";
    a.upn = "ann@corp.example";
    full.users.push_back(a);
  }
  full.domain_join_type = "hybrid";
  full.domain_name = "CORP";
  full.m365_tenant_id = "tenant";
  full.is_dc = true;
  full.groups.push_back(UserGroup{"Admins", "The admins", "domain", {"ann", "bob"}});

  // base sets only domain_join_type, and the cases below show that key is required. with_users and
  // with_groups change one list each.
  UserInventory base;
  base.domain_join_type = "none";
  auto with_users = [&](std::vector<UserAccount> users) {
    UserInventory i = base;
    i.users = std::move(users);
    return i;
  };
  auto with_groups = [&](std::vector<UserGroup> groups) {
    UserInventory i = base;
    i.groups = std::move(groups);
    return i;
  };
  struct Case {
    std::string output;
    std::optional<UserInventory> expected;
  };
  // The first case also has "department":"" and "title":null, yet full sets neither, so both read
  // as absent. Among the unreadable cases, a repeated top-level "users" key is rejected, unlike a
  // repeated key inside one user. A null is_dc is also rejected, and so is trailing text after the
  // object.
  const std::vector<Case> cases = {
      {R"({"users":[{"username":"ann","display_name":"Ann Example","account_type":"domain","enabled":true,)"
       R"("password_never_expires":true,"password_expired":false,"last_logon":"2024-05-01T10:00:00Z","is_admin":true,)"
       R"("email":"ann@example.com","upn":"ann@corp.example","department":"","title":null}],)"
       R"("domain_join_type":"hybrid","domain_name":"CORP","m365_tenant_id":"tenant","is_dc":true,)"
       R"("groups":[{"name":"Admins","description":"The admins","group_type":"domain","members":["ann","bob"]}]})",
       full},
      // White space around the object is no part of it.
      {"\r\n  {\"users\":[],\"domain_join_type\":\"none\"}  \n", base},
      // One object for users is one account; one object for groups is none.
      {R"({"users":)" + entry("solo") + R"(,"domain_join_type":"none","groups":{"name":"g"}})",
       with_users({account("solo")})},
      // A user without a required key is dropped; the others stay in order.
      {R"({"users":[)" + entry("a") + R"(,{"username":"b","account_type":"local"},)" + entry("c") +
           R"(],"domain_join_type":"none"})",
       with_users({account("a"), account("c")})},
      // Flags: a bool, or "true" in any case; null, numbers and other texts are false.
      {R"({"users":[)" + entry("t1", R"("TRUE")") + "," + entry("t2", R"("True")") + "," + entry("f1", "1") + "," +
           entry("f2", "null") + "," + entry("f3", R"(" true")") + R"(],"domain_join_type":"none"})",
       with_users({account("t1", true), account("t2", true), account("f1"), account("f2"), account("f3")})},
      // An empty display name is none; of a repeated key the last value counts.
      {R"({"users":[)" + entry("r", "false", R"(,"display_name":"","enabled":true)") + R"(],"domain_join_type":"none"})",
       with_users({account("r", true)})},
      // Groups: an empty name stays, a number name drops, type defaults,
      // an empty description stays, non-text members are skipped.
      {R"({"users":[],"domain_join_type":"none","groups":[{"name":""},{"name":5},{"name":"g","description":"",)"
       R"("members":["x",1,"y"]},{"name":"h","group_type":"domain","members":"x"}]})",
       with_groups({UserGroup{"", std::nullopt, "local", {}}, UserGroup{"g", "", "local", {"x", "y"}},
                    UserGroup{"h", std::nullopt, "domain", {}}})},
      {R"({"users":[],"domain_join_type":"none","domain_name":""})", base},
      // Unreadable: nothing.
      {R"({"users":[]})", std::nullopt},
      {R"({"users":[],"domain_join_type":"none","is_dc":null})", std::nullopt},
      {R"({"users":[],"domain_join_type":"none","users":[]})", std::nullopt},
      {R"({"users":[],"domain_join_type":"none"} x)", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // The optional results are compared whole: nullopt on one side fails against any inventory on
    // the other.
    EXPECT_EQ(users::read_user_inventory(c.output), c.expected);
  }
}

TEST(UserInventoryReading, UnreadableOutputIsLoggedWithAWholeCharacterExcerpt) {
  LogCapture log;
  // Byte 200 falls inside the second byte of an "é".
  const std::string output = std::string(199, 'x') + "\xC3\xA9" + "tail";
  EXPECT_EQ(users::read_user_inventory(output), std::nullopt);
  // Output that is only white space counts as empty, so it logs the empty-output warning rather
  // than a parse error.
  EXPECT_EQ(users::read_user_inventory("  \n"), std::nullopt);
  log.finish();
  const std::vector<std::string> lines = log.of(kUsers);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("ERROR \\[ERROR\\] Failed to parse user collection JSON: .* \\| raw: x{199}")))
      << lines[0];
  EXPECT_EQ(lines[1], "WARN [WARNING] User collection produced empty output");
}

class UserCollection : public ::testing::Test {
 protected:
  // Only the timeout cases below pass a short limit; the rest use 30 s.
  std::optional<UserInventory> collect(std::chrono::milliseconds timeout = 30s) {
    return runtime_.block_on(users::collect_user_inventory(timeout));
  }
  Runtime runtime_{3};
  StandIns stand_ins_;
};

TEST_F(UserCollection, RunsTheScriptFileWithPowerShellAndRemovesIt) {
  // A powershell.exe that a user planted on PATH.
  stand_ins_.add("powershell.exe", R"(touch "$BIN/planted"; echo '{"users":[],"domain_join_type":"planted"}')");
  // The system tool keeps a copy of the script, writes a line to stderr, and prints three bytes
  // before the JSON object and a CRLF after it. The inventory is still read from that output.
  stand_ins_.add_system_tool("powershell.exe", R"(cp "$6" "$BIN/script.ps1"; echo 'a warning' >&2
printf '\357\273\277{"users":[{"username":"root","account_type":"local","enabled":true,"password_never_expires":true,"password_expired":false,"is_admin":true}],"domain_join_type":"none","is_dc":false,"groups":[]}\r\n')");
  LogCapture log;
  const std::optional<UserInventory> inventory = collect();
  ASSERT_TRUE(inventory.has_value());
  ASSERT_EQ(inventory->users.size(), 1u);
  EXPECT_EQ(inventory->users[0].username, "root");
  EXPECT_TRUE(inventory->users[0].is_admin);
  EXPECT_FALSE(std::filesystem::exists(stand_ins_.bin() / "planted")) << "the powershell.exe on PATH ran";

  const std::string calls = stand_ins_.calls("powershell.exe");
  // The regex matches the whole .calls text: one call only, with exactly six arguments. The last
  // argument is a script named with 32 hex digits.
  EXPECT_TRUE(std::regex_match(calls, std::regex("\\[-NoProfile\\]\n\\[-NonInteractive\\]\n\\[-ExecutionPolicy\\]\n"
                                                 "\\[Bypass\\]\n\\[-File\\]\n\\[.*/kestrum_user_collect_[0-9a-f]{32}\\.ps1\\]\n---\n")))
      << calls;
  const std::string script = read_text_file(stand_ins_.bin() / "script.ps1");
  EXPECT_EQ(script.front(), '\n');
  EXPECT_NE(script.find("S-1-5-32-544"), std::string::npos) << "administrators by their well-known SID";
  EXPECT_EQ(script.find("net localgroup"), std::string::npos);
  EXPECT_TRUE(stand_ins_.tmp_files().empty());
  log.finish();
  // The exact lines and their order: the stderr text is logged at DEBUG level between the start
  // and success lines.
  EXPECT_EQ(log.of(kUsers), (std::vector<std::string>{"INFO [INFO] Starting user inventory collection",
                                                      "DEBUG [INFO] User collection PS stderr: a warning",
                                                      "INFO [INFO] User inventory collected from Windows"}));
}

// A large domain's accounts run past the 5 MiB of a command's text; the
// agent reads them whole.
TEST_F(UserCollection, ALargeDomainsAccountsAreAllRead) {
  constexpr int kAccounts = 20000;
  const std::filesystem::path out = stand_ins_.bin() / "inventory.json";
  {
    std::ofstream json(out, std::ios::binary);
    json << R"({"users":[)";
    for (int i = 0; i < kAccounts; ++i)
      json << (i ? "," : "")
           << entry("CONTOSO\\\\user" + std::to_string(i), "true",
                    R"(,"display_name":"A user of the domain with a long name )" + std::string(180, 'x') + "\"");
    json << R"(],"domain_join_type":"domain","is_dc":false,"groups":[]})";
  }
  // 5 MiB is 5,242,880 bytes, so checking for more than 6.5 MB first makes sure the output really
  // passes that size.
  ASSERT_GT(std::filesystem::file_size(out), 6'500'000u);
  stand_ins_.add_system_tool("powershell.exe", "cat \"$BIN/inventory.json\"");
  const std::optional<UserInventory> inventory = collect();
  ASSERT_TRUE(inventory.has_value());
  ASSERT_EQ(inventory->users.size(), static_cast<std::size_t>(kAccounts));
  // In the C++ literal each name has two backslashes, which JSON reads as one. The last of the
  // 20000 accounts therefore has a single backslash and index 19999.
  EXPECT_EQ(inventory->users.back().username, "CONTOSO\\user19999");
}

TEST_F(UserCollection, FailedCollectionsGiveNothing) {
  struct Case {
    std::string body;
    std::string logged;  // the last line of the users target
  };
  const std::vector<Case> cases = {
      {"exit 0", "WARN [WARNING] User collection produced empty output"},
      {"echo '{\"users\":'", "ERROR [ERROR] Failed to parse user collection JSON: "},
      {"sleep 30", "ERROR [ERROR] User collection PowerShell script timed out after 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    stand_ins_.add_system_tool("powershell.exe", c.body);
    LogCapture log;
    EXPECT_EQ(collect(1s), std::nullopt);
    log.finish();
    ASSERT_FALSE(log.of(kUsers).empty());
    // rfind(prefix, 0) == 0 checks that the last users line starts with the expected text. For the
    // parse error, only the start of that message is fixed.
    EXPECT_EQ(log.of(kUsers).back().rfind(c.logged, 0), 0u) << log.of(kUsers).back();
    EXPECT_TRUE(stand_ins_.tmp_files().empty());
  }
  // Without the system tool, collection logs a launch error and still returns nullopt.
  std::filesystem::remove(stand_ins_.system_tools() / "powershell.exe");
  LogCapture log;
  EXPECT_EQ(collect(), std::nullopt);
  log.finish();
  EXPECT_EQ(log.of(kUsers).back().rfind("ERROR [ERROR] Failed to launch user collection PowerShell script: ", 0), 0u);
}

TEST(UserInventoryStamp, DueRule) {
  TempDir data("kestrum-data");
  ScopedEnv dir("KESTRUM_DATA_DIR", data.path().string());
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // 3700 s is 1 h 1 min 40 s. That is at least the 3600 s of a 1-hour interval, so the stamp is
  // due, but less than the 7200 s of a 2-hour one, so it is not. The other cases show what is
  // accepted: white space, a leading + and a trailing CRLF around the number. A minus sign, empty
  // text, letters, a 20-digit overflow or a leading 0xFF byte all make the stamp due, as does a
  // stamp in the future.
  const std::string hour_ago = std::to_string(now - 3700);
  struct Case {
    std::optional<std::string> stamp;  // none: no file
    std::uint64_t hours;
    bool due;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 24, true},
      {hour_ago, 1, true},
      {hour_ago, 2, false},
      {" \t+" + hour_ago + "\r\n", 2, false},
      {"-" + hour_ago, 2, true},
      {"", 2, true},
      {"abc", 2, true},
      {"99999999999999999999", 2, true},
      {"\xFF" + hour_ago, 2, true},
      {std::to_string(now + 600), 24, true},
      {"910692730086", 24, true},
      {std::to_string(now), 0, true},
      // hours x 3600 past 2^64 is the longest interval, not a wrapped one.
      {hour_ago, 5124095576030432, false},
      {hour_ago, UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp.value_or("<none>") + " / " + std::to_string(c.hours));
    // The file is removed before each case, so the case without a stamp really has no file;
    // removing an absent file is not an error.
    std::filesystem::remove(users::user_inventory_stamp_path());
    // The stamp is written in binary with nothing appended, so the whitespace cases control every
    // byte.
    if (c.stamp) std::ofstream(users::user_inventory_stamp_path(), std::ios::binary) << *c.stamp;
    EXPECT_EQ(users::user_inventory_due(c.hours), c.due);
  }
}

TEST(UserInventoryStamp, RecordWritesTheTimeAndMakesTheFolder) {
  TempDir data("kestrum-data");
  // The data folder points at a subfolder that does not exist yet, so recording must create it.
  ScopedEnv dir("KESTRUM_DATA_DIR", (data.path() / "new").string());
  EXPECT_EQ(users::user_inventory_stamp_path(), data.path() / "new" / "last-user-inventory.txt");
  users::record_user_inventory_time();
  const std::string text = read_text_file(users::user_inventory_stamp_path());
  // The stamp is only decimal digits with no leading zero and no newline, and
  // user_inventory_due(1) reads it right back as not due.
  EXPECT_TRUE(std::regex_match(text, std::regex("[1-9][0-9]*"))) << text;
  EXPECT_FALSE(users::user_inventory_due(1));
}

}  // namespace
}  // namespace kestrum::test
