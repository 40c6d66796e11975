// Remote actions through a live session against the fake server, with the
// subsystems' own functions and stand-ins of the programs first on PATH.
#include <gtest/gtest.h>

#include "actions/stand_ins.h"
#include "log_capture.h"
#include "session_fixture.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;

// Two command ids that differ only in their first character, so each result, the cancel and the
// cancelled answer can be matched to exactly one command.
const std::string kLongId = "0b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d";
const std::string kShortId = "1b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d";

// Script for cmd: its single argument looks like `/C "<command>"`. The two expansions strip the
// leading `/C "` and the final quote, so `/C "echo quick; exit 3"` becomes `echo quick; exit 3`,
// which sh then runs in place of the script.
constexpr char kCmdBody[] = R"(line="$1"; line="${line#/C \"}"; line="${line%\"}"; exec /bin/sh -c "$line")";
// One enabled local admin account named root, with no domain join and no groups; the first connect
// test checks that this username reaches the report.
constexpr char kInventory[] =
    R"({"users":[{"username":"root","account_type":"local","enabled":true,"password_never_expires":true,)"
    R"("password_expired":false,"is_admin":true}],"domain_join_type":"none","is_dc":false,"groups":[]})";

// Builds the text of the server's command frame for a shell command that is not elevated; results
// and cancels refer back to the id given here.
std::string shell_command(const std::string& id, const std::string& text) {
  nlohmann::json frame = {{"type", "command"},
                          {"payload",
                           {{"id", id}, {"command_type", "shell"}, {"command", text}, {"elevated", false}}}};
  return frame.dump();
}

class ActionsSession : public ConnectedSession, public ::testing::Test {
 protected:
  // Points KESTRUM_DATA_DIR at data_dir(), where the inventory stamp lives, and installs the cmd
  // script before any test connects.
  ActionsSession() : data_env_("KESTRUM_DATA_DIR", data_dir().string()) { stand_ins_.add("cmd", kCmdBody); }
  // The file is written into the folder that the powershell.exe script reads as $BIN, so user
  // collection receives `output` byte for byte; an empty string makes the script print nothing.
  void inventory_from_powershell(const std::string& output) {
    std::ofstream(stand_ins_.bin() / "inventory.json") << output;
    stand_ins_.add_system_tool("powershell.exe", "cat \"$BIN/inventory.json\"");
  }
  // While this file holds a recent time, an inventory at connect or on a tick is not due; while it
  // is absent, one is.
  std::filesystem::path stamp() const { return data_dir() / "last-user-inventory.txt"; }

  StandIns stand_ins_;
  ScopedEnv data_env_;
};

TEST_F(ActionsSession, ShortCommandAnswersBesideALongOneThatACancelEnds) {
  const std::filesystem::path beat = stand_ins_.tmp() / "heartbeat";
  connect();
  // The long command writes a heartbeat and then sleeps 30 s, so it is still running when the
  // short one answers.
  server_.send_text(shell_command(kLongId, heartbeat_command(beat) + " sleep 30"));
  server_.send_text(shell_command(kShortId, "echo quick; exit 3"));
  // Only the short command can answer within 5 s, so the first command_result is its result.
  ASSERT_TRUE(server_.wait_for_type("command_result", 1, 5s));
  const nlohmann::json quick = payloads("command_result")[0];
  EXPECT_EQ(quick["command_id"], kShortId);
  EXPECT_EQ(quick["stdout"], "quick\n");
  EXPECT_EQ(quick["exit_code"], 3);

  // Polls for up to 2 s (200 × 10 ms) for the first heartbeat, so the cancel reaches a command
  // whose tree is already running.
  for (int i = 0; i < 200 && file_size_or_zero(beat) == 0; ++i) std::this_thread::sleep_for(10ms);
  server_.send_text(R"({"type":"cancel_command","payload":{"command_id":")" + kLongId + R"("}})");
  ASSERT_TRUE(server_.wait_for_type("command_cancelled", 1, 5s));
  EXPECT_TRUE(heartbeat_stopped(beat)) << "the cancel ended the command's whole tree";
  // The cancelled command answers with command_cancelled only, never with a command_result.
  EXPECT_EQ(payloads("command_result").size(), 1u);
  end();
}

TEST_F(ActionsSession, CommandOutlivesItsSessionAndSendsNothing) {
  const std::filesystem::path beat = stand_ins_.tmp() / "heartbeat";
  const std::filesystem::path finished = stand_ins_.tmp() / "finished";
  connect();
  // After 1.5 s the command kills its own heartbeat ($! is the background job) and touches
  // `finished`, so the two files show whether it ran on after the session ended.
  server_.send_text(
      shell_command(kLongId, heartbeat_command(beat) + " sleep 1.5; kill $!; touch '" + finished.string() + "'"));
  for (int i = 0; i < 200 && file_size_or_zero(beat) == 0; ++i) std::this_thread::sleep_for(10ms);
  // The session ends within 5 s of the drop, while the command is still in its sleep.
  ASSERT_TRUE(server_.drop());
  ASSERT_TRUE(wait_result(done_, 5s).has_value());
  EXPECT_FALSE(heartbeat_stopped(beat)) << "the command runs on after its session";
  for (int i = 0; i < 300 && !std::filesystem::exists(finished); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(finished)) << "and finishes on its own";
  // The command finished after the session was gone, and nothing was sent for it.
  EXPECT_TRUE(server_.texts_of_type("command_result").empty());
}

TEST_F(ActionsSession, ScriptRunAndUserActionAreAnswered) {
  // cmd.exe reads `/d /v:off /s /c ""<file>" <args>"` as one line.
  stand_ins_.add("cmd.exe", R"(l="${1#/d /v:off /s /c \"}"; eval "set -- ${l%\"}"; f="$1"; shift; . "$f")");
  // The powershell.exe script prints OK followed by KESTRUM_ACTION_USER, so "OK bob" shows that
  // the user action passed the username in that variable.
  stand_ins_.add_system_tool("powershell.exe", R"(echo "OK $KESTRUM_ACTION_USER")");
  connect();
  // The body prints its first argument and GREETING, so "hi there" shows that both args and
  // env_vars reached the script; exit 3 comes back as its exit code.
  server_.send_text(R"({"type":"run_script","payload":{"run_id":"2b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d","shell":"cmd",)"
                    R"("body":"echo \"$1 $GREETING\"; exit 3","timeout_seconds":30,"args":["hi"],)"
                    R"("env_vars":["GREETING=there"],"run_as_user":false}})");
  server_.send_text(R"({"type":"user_action","payload":{"action_id":"3b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d",)"
                    R"("username":"bob","action":{"type":"set_enabled","value":false}}})");
  ASSERT_TRUE(server_.wait_for_type("script_result", 1, 5s));
  ASSERT_TRUE(server_.wait_for_type("user_action_result", 1, 5s));
  const nlohmann::json script = payloads("script_result")[0];
  EXPECT_EQ(script["exit_code"], 3);
  EXPECT_EQ(script["stdout"], "hi there\n");
  const nlohmann::json action = payloads("user_action_result")[0];
  EXPECT_EQ(action["action_id"], "3b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d");
  EXPECT_EQ(action["success"], true);
  EXPECT_EQ(action["message"], "OK bob");
  end();
}

TEST_F(ActionsSession, UserInventoryAtConnectWhenDueOnly) {
  inventory_from_powershell(kInventory);
  {
    connect();
    ASSERT_TRUE(server_.wait_for_type("user_inventory_report", 1, 5s)) << "no stamp: due";
    EXPECT_EQ(payloads("user_inventory_report")[0]["users"][0]["username"], "root");
    EXPECT_TRUE(std::filesystem::exists(stamp()));
    end();
  }
  // A second session, on a fresh server but with the same data folder, where the first connect
  // left its stamp.
  FakeServer again;
  state_ = make_state(again.ws_url());
  done_ = start(state_, options());
  // network_state shows the session is up; the 500 ms that follow leave time for a report that
  // must not come.
  ASSERT_TRUE(again.wait_for_type("network_state", 1, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(again.texts_of_type("user_inventory_report").empty()) << "a fresh stamp: not due";
  again.close();
  ASSERT_TRUE(wait_result(done_, 5s).has_value());
}

TEST_F(ActionsSession, HourlyTickReportsOnceTheIntervalHasPassed) {
  inventory_from_powershell(kInventory);
  // Stamps the current Unix time in seconds, so the inventory is not due at connect.
  std::ofstream(stamp()) << std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  Timings timings = fast_session_timings();
  // With a 200 ms check interval, about two ticks run during the 500 ms wait, and none of them
  // reports while the stamp is fresh.
  timings.user_inventory_check_interval = 200ms;
  connect(timings);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(server_.texts_of_type("user_inventory_report").empty());
  // An interval of 0 hours makes the stamp's age already enough at the next tick, so a report
  // follows without a reconnect.
  server_.send_text(R"({"type":"config_update","payload":{"user_inventory":{"interval_hours":0}}})");
  ASSERT_TRUE(server_.wait_for_type("user_inventory_report", 1, 5s));
  end();
}

TEST_F(ActionsSession, FailedCollectionIsNoInventoryButARequestIsAnswered) {
  inventory_from_powershell("");  // prints nothing, as the stub under Wine
  Timings timings = fast_session_timings();
  // Ticks every 100 ms, so about five collections fail during the 500 ms wait.
  timings.user_inventory_check_interval = 100ms;
  LogCapture log;
  connect(timings);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(server_.texts_of_type("user_inventory_report").empty());
  EXPECT_FALSE(std::filesystem::exists(stamp())) << "the next tick tries again";
  // A request is answered even when collection fails, with an empty inventory: no users, no domain
  // join and is_dc false.
  server_.send_text(R"({"type":"request_user_inventory"})");
  ASSERT_TRUE(server_.wait_for_type("user_inventory_report", 1, 5s));
  const nlohmann::json empty = payloads("user_inventory_report")[0];
  EXPECT_EQ(empty["users"], nlohmann::json::array());
  EXPECT_EQ(empty["domain_join_type"], "none");
  EXPECT_EQ(empty["is_dc"], false);
  // An answer to a request leaves no stamp either, so the ticks keep trying.
  EXPECT_FALSE(std::filesystem::exists(stamp()));
  end();
  // The warning is checked after end(), once the session has stopped.
  EXPECT_TRUE(log.has("kestrum_agent::users", "WARN", "[WARNING] User collection produced empty output"));
}

}  // namespace
}  // namespace kestrum::test
