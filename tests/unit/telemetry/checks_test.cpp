// Monitoring checks: each type's outcome and texts; ping and sc.exe are
// recording stand-ins in the test build's system-tools folder.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "core/runtime.h"
#include "platform/file_io.h"
#include "telemetry/checks.h"
#include "temp_dir.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
using State = ServiceQuery::State;

// classify_service_query picks the state from a line shaped like "label : code  WORD", whatever
// the label's language, and only when the code and word agree (1 with STOPPED, 4 with RUNNING);
// other agreeing pairs give Other, with their text lower-cased.
TEST(ServiceQueryText, TheStateLineIsFoundByItsShape) {
  const std::string running =
      "\r\nSERVICE_NAME: Spooler\r\n        TYPE               : 110  WIN32_OWN_PROCESS\r\n"
      "        STATE              : 4  RUNNING\r\n                                (STOPPABLE, NOT_PAUSABLE)\r\n";
  // The name mentions "Running" but the state line says STOPPED, and Stopped is expected.
  const std::string stopped_named_running =
      "SERVICE_NAME: RunningAgent\n        STATE              : 1  STOPPED\n        WIN32_EXIT_CODE    : 0  (0x0)\n";
  // Translated labels, a name that mentions the other state, and a type
  // line whose code is that of a state.
  const std::string german_stopped_named_running =
      "SERVICE_NAME: RunningAgent\r\n        TYP                : 1  KERNEL_DRIVER\r\n"
      "        STATUS             : 1  STOPPED\r\n        WIN32_EXITCODE     : 1077  (0x435)\r\n";
  // The label starts with a UTF-8 É, so label matching cannot depend on ASCII letters alone;
  // Running is still expected.
  const std::string french_running =
      "NOM_SERVICE : StoppedWatcher\r\n        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
      "        \xc3\x89TAT               : 4  RUNNING\r\n";
  // A German label with an agreeing pair that is neither running nor stopped gives Other, with "2
  // start_pending" as its text.
  const std::string pending = "SERVICE_NAME: x\n        ZUSTAND            : 2  START_PENDING\n";
  // Wine writes the name with a single space, "4 running", after SERVICE_NAME; only the indented
  // STATE line may decide, so Stopped is expected.
  const std::string wine_stopped_named_running =
      "SERVICE_NAME: 4 running\r\n        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
      "        STATE              : 1  STOPPED\r\n        WIN32_EXIT_CODE    : 1077  (0x435)\r\n"
      "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n        CHECKPOINT         : 0x0\r\n"
      "        WAIT_HINT          : 0x0\r\n";
  // exit_code is sc.exe's status, or nullopt when there is none; other is the expected lower-cased
  // state text, or "unknown" when no state line was recognised.
  struct Case {
    std::optional<std::int32_t> exit_code;
    std::string output;
    State state;
    std::string other;
  };
  // Only exit code 1060 turns into NotFound; any other failing code, or a missing one, gives Other
  // with "unknown" whatever the output holds.
  const Case cases[] = {
      {0, running, State::Running, ""},
      {0, stopped_named_running, State::Stopped, ""},
      {0, german_stopped_named_running, State::Stopped, ""},
      {0, french_running, State::Running, ""},
      {0, pending, State::Other, "2  start_pending"},
      {0, "SERVICE_NAME: x\n        STATE              : 7  PAUSED\n", State::Other, "7  paused"},
      // A code and a word that do not belong together are no state.
      {0, "SERVICE_NAME: x\n        STATE              : 1  RUNNING\n", State::Other, "unknown"},
      {0, "SERVICE_NAME: x\n  STATE\n", State::Other, "unknown"},
      // Words outside a state line decide nothing.
      {0, "SERVICE_NAME: running\nit is Running", State::Other, "unknown"},
      // Nor do the service's name and display name, shaped like a state
      // line (the first as Wine's sc.exe writes it).
      {0, wine_stopped_named_running, State::Stopped, ""},
      {0, "\r\nSERVICE_NAME: 1  stopped\r\nDISPLAY_NAME: 4  RUNNING\r\n"
          "        STATE              : 2  START_PENDING\r\n", State::Other, "2  start_pending"},
      {0, "SERVICE_NAME: 4  RUNNING\n", State::Other, "unknown"},
      {0, "", State::Other, "unknown"},
      // Only the manager's "does not exist" is a missing service.
      {1060, "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:", State::NotFound, ""},
      {5, "[SC] OpenService FAILED 5:\n\nAccess is denied.", State::Other, "unknown"},
      {1, "", State::Other, "unknown"},
      {std::nullopt, "", State::Other, "unknown"},
  };
  for (const Case& c : cases) {
    // On a failure the trace prints the whole sc.exe text being classified.
    SCOPED_TRACE(c.output);
    const ServiceQuery q = classify_service_query(c.exit_code, c.output);
    EXPECT_EQ(q.state, c.state);
    EXPECT_EQ(q.other, c.other);
  }
}

// ping_summary returns the first line mentioning packets, in any case, with leading blanks and the
// trailing CR removed but the comma kept; with no such line it returns "Ping complete".
TEST(PingText, SummaryIsTheFirstLineAboutPackets) {
  EXPECT_EQ(ping_summary("Pinging 127.0.0.1\r\nReply from 127.0.0.1\r\n"
                         "    Packets: Sent = 2, Received = 2, Lost = 0 (0% loss),\r\nApproximate round trip\r\n"),
            "Packets: Sent = 2, Received = 2, Lost = 0 (0% loss),");
  EXPECT_EQ(ping_summary("2 PACKETS transmitted\n100% loss\n"), "2 PACKETS transmitted");
  EXPECT_EQ(ping_summary("nothing to say\n"), "Ping complete");
}

// Each test gets a fresh temporary folder that the checks use as their system-tools folder, short
// timings, a two-thread Runtime and a default ScriptRunner.
class Checks : public ::testing::Test {
 protected:
  Checks() {
    // ping and sc.exe are system tools, taken from the system folder only.
    setenv("KESTRUM_TEST_SYSTEM_TOOLS", bin_.path().c_str(), 1);
    // A 50 ms CPU interval keeps the cpu check short in MeasurementsAlwaysPass.
    timings_.check_cpu_interval = 50ms;
    timings_.service_restart_pause = 10ms;
    // Zero is the default a port check uses when its own time-out is negative;
    // PortOpenRefusedAndTimedOut relies on this.
    timings_.port_check_timeout = 0ms;
  }
  // Unsetting the variable stops later tests from looking for tools in a folder that has been
  // removed.
  ~Checks() override { unsetenv("KESTRUM_TEST_SYSTEM_TOOLS"); }

  // A shell script standing in for a program.
  void stand_in(const std::string& name, const std::string& body) {
    const auto path = bin_.path() / name;
    // The temporary ofstream is flushed and closed at the end of this statement, before the
    // permissions change, so the script is complete once it can run.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // owner_all includes owner execute, which the shebang script needs to run as a program.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  CheckOutcome run(protocol::CheckPayload check) {
    // Runs the check to completion on the fixture's runtime and unwraps its outcome with value().
    return runtime_.block_on(run_check(std::move(check), script_runner_, timings_)).value();
  }
  static protocol::CheckPayload of_type(std::string type) {
    // Only the type is set, so every other field keeps its default, which is what the
    // misconfiguration cases need.
    protocol::CheckPayload c;
    c.check_type = std::move(type);
    return c;
  }

  TempDir bin_;
  Timings timings_;
  Runtime runtime_{2};
  ScriptRunner script_runner_;
};

// Every misconfigured definition fails with a fixed message, no value and no exit code, and it is
// rejected before any program starts.
TEST_F(Checks, TypesAndMisconfiguredDefinitions) {
  struct Case {
    protocol::CheckPayload check;
    std::string status;
    std::string message;
  };
  protocol::CheckPayload port_without_host = of_type("port");
  port_without_host.port_number = 80;
  protocol::CheckPayload port_without_number = of_type("port");
  port_without_number.port_hostname = "127.0.0.1";
  protocol::CheckPayload drive = of_type("disk");
  drive.disk_drive = "Q:\\";
  auto port_to = [&](std::string host) {
    protocol::CheckPayload c = of_type("port");
    c.port_hostname = std::move(host);
    // The port number is always set, so any failure here comes from the host name alone.
    c.port_number = 80;
    return c;
  };
  auto ping_to = [&](std::string host) {
    protocol::CheckPayload c = of_type("ping");
    c.ping_hostname = std::move(host);
    return c;
  };
  // Nothing here may start ping.
  stand_in("ping", "touch '" + (bin_.path() / "ping-started").string() + "'\n");
  // Type names match exactly: "CPU" and " cpu" are unknown, and the message repeats the type
  // untouched.
  const Case cases[] = {
      {of_type("CPU"), "failing", "Unknown check type: CPU"},
      {of_type(" cpu"), "failing", "Unknown check type:  cpu"},
      {of_type("ping"), "failing", "No ping hostname configured"},
      {port_without_host, "failing", "No port hostname configured"},
      {port_without_number, "failing", "No port number configured"},
      // The resolver answers an empty name with this machine.
      {port_to(""), "failing", "No port hostname configured"},
      {port_to(" \t"), "failing", "No port hostname configured"},
      {ping_to(""), "failing", "No ping hostname configured"},
      {ping_to("  "), "failing", "No ping hostname configured"},
      // A name cut short at a NUL is no name either; no host name holds a
      // control character.
      {port_to(std::string("\0", 1)), "failing", "No port hostname configured"},
      {port_to(std::string("127.0.0.1\0", 10)), "failing", "No port hostname configured"},
      {port_to("local\x1bhost"), "failing", "No port hostname configured"},
      {port_to("localhost\x7f"), "failing", "No port hostname configured"},
      {port_to("local\xc2\x85host"), "failing", "No port hostname configured"},
      {ping_to(std::string("\0", 1)), "failing", "No ping hostname configured"},
      {ping_to("127.0.0.1\n"), "failing", "No ping hostname configured"},
      // Words that ping would take as its options.
      {ping_to("-t"), "failing", "Invalid ping hostname"},
      {ping_to(" -n 1000000 127.0.0.1"), "failing", "Invalid ping hostname"},
      {ping_to("/?"), "failing", "Invalid ping hostname"},
      {of_type("script"), "failing", "No script body provided for script check"},
      {of_type("service"), "failing", "No service name configured"},
      {drive, "failing", "Drive not found: Q:\\"},
  };
  for (const Case& c : cases) {
    const CheckOutcome o = run(c.check);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.message, c.message);
    EXPECT_FALSE(o.value);
    EXPECT_FALSE(o.exit_code);
  }
  // The ping script touches this file as it starts, so the file's absence proves ping was never
  // started.
  EXPECT_FALSE(std::filesystem::exists(bin_.path() / "ping-started"));
}

// The cpu, memory and disk measurements each pass, with a percentage from 0 to 100.
TEST_F(Checks, MeasurementsAlwaysPass) {
  for (const char* type : {"cpu", "memory", "disk"}) {
    SCOPED_TRACE(type);
    const CheckOutcome o = run(of_type(type));  // "/" is the root mount here
    EXPECT_EQ(o.status, "passing");
    ASSERT_TRUE(o.value);
    EXPECT_GE(*o.value, 0.0);
    EXPECT_LE(*o.value, 100.0);
  }
  EXPECT_TRUE(run(of_type("memory")).message.starts_with("Memory usage: "));
  EXPECT_TRUE(run(of_type("disk")).message.starts_with("Free: "));
}

TEST_F(Checks, PortOpenRefusedAndTimedOut) {
  boost::asio::io_context io;
  // Port 0 makes the system choose a free port; the acceptor listens, so a connect completes
  // through its backlog without any accept.
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int open_port = listener.local_endpoint().port();
  // Binding and then closing a second acceptor leaves a local port with no listener, so connecting
  // to it is refused.
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int closed_port = closed.local_endpoint().port();
  closed.close();

  protocol::CheckPayload check = of_type("port");
  check.port_hostname = "127.0.0.1";
  check.port_timeout_seconds = 5;
  check.port_number = open_port;
  CheckOutcome o = run(check);
  EXPECT_EQ(o.status, "passing");
  EXPECT_EQ(o.message, fmt::format("Port 127.0.0.1/{} is open", open_port));
  // The resolver would take a NUL for no name, that is this machine.
  check.port_hostname = std::string("\0", 1);
  EXPECT_EQ(run(check).message, "No port hostname configured");
  check.port_hostname = "127.0.0.1";

  check.port_number = closed_port;
  o = run(check);
  EXPECT_EQ(o.status, "failing");
  // A failed connection still reports a value, 0.
  EXPECT_EQ(o.value, 0.0);
  EXPECT_TRUE(o.message.starts_with("Connection refused or error: ")) << o.message;

  // A name that does not exist reports the look-up's own error.
  check.port_hostname = "no..such.host";
  boost::system::error_code lookup;
  // The same name is resolved here to get the platform's own error text, and the ASSERT makes sure
  // that look-up really fails on this machine.
  boost::asio::ip::tcp::resolver(io).resolve(*check.port_hostname, "80", lookup);
  ASSERT_TRUE(lookup);
  EXPECT_EQ(run(check).message, "Connection refused or error: " + lookup.message());

  check.port_timeout_seconds = 0;
  // With a 0 s limit the time-out message wins even though the host name cannot be resolved.
  EXPECT_EQ(run(check).message, "Connection timed out after 0s");
  // A negative time-out means the default (0 s in this test's timings).
  timings_.port_check_timeout = 0ms;
  check.port_timeout_seconds = -1;
  EXPECT_EQ(run(check).message, "Connection timed out after 0s");
}

// The script runner is replaced, so no script runs; it returns next_code with "out" and records
// the time-out it was given.
TEST_F(Checks, ScriptOutcomeByReturnCodeLists) {
  std::int32_t next_code = 0;
  std::uint64_t seen_timeout = 0;
  script_runner_ = [&](std::string, std::string, std::vector<std::string>, std::vector<std::string>,
                       std::uint64_t timeout) -> boost::asio::awaitable<ScriptOutcome> {
    seen_timeout = timeout;
    ScriptOutcome o;
    o.exit_code = next_code;
    o.stdout_text = "out";
    co_return o;
  };
  struct Case {
    std::int32_t code;
    std::optional<std::vector<std::int32_t>> success, warning;
    std::string status;
  };
  // Without a success list only 0 passes; a code in both lists passes; an empty success list lets
  // nothing pass; negative codes are matched like any other.
  const Case cases[] = {
      {0, std::nullopt, std::nullopt, "passing"},
      {1, std::nullopt, std::nullopt, "failing"},
      {2, std::nullopt, std::vector<std::int32_t>{2}, "warning"},
      {3, std::vector<std::int32_t>{3}, std::vector<std::int32_t>{3}, "passing"},
      {0, std::vector<std::int32_t>{}, std::nullopt, "failing"},
      {-1, std::vector<std::int32_t>{-1}, std::nullopt, "passing"},
  };
  for (const Case& c : cases) {
    protocol::CheckPayload check = of_type("script");
    check.script_body = "exit";
    check.script_success_return_codes = c.success;
    check.script_warning_return_codes = c.warning;
    next_code = c.code;
    const CheckOutcome o = run(check);
    EXPECT_EQ(o.status, c.status) << c.code;
    // The exit code itself becomes the value, as a double.
    EXPECT_EQ(o.value, static_cast<double>(c.code));
    EXPECT_EQ(o.message, fmt::format("Exit code: {}", c.code));
    EXPECT_EQ(o.stdout_text, "out");
    EXPECT_EQ(o.stderr_text, "");
  }
  protocol::CheckPayload check = of_type("script");
  check.script_body = "exit";
  check.script_timeout_seconds = -5;
  (void)run(check);
  // A negative script time-out is replaced by 90 before it reaches the runner.
  EXPECT_EQ(seen_timeout, 90u);
}

// The ping script writes each argument on its own line, prints a summary and exits with 1.
TEST_F(Checks, PingRunsTheSystemProgramWithTheHostAsOneArgument) {
  const auto args_file = bin_.path() / "ping-args";
  stand_in("ping", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + args_file.string() +
                       "'; done\n"
                       "echo 'Pinging host'\necho '    Packets: Sent = 1, Received = 0, Lost = 1 (100% loss),'\n"
                       "exit 1\n");
  protocol::CheckPayload check = of_type("ping");
  check.ping_hostname = "127.0.0.1; echo injected";
  // A count of 0 is sent as "-n 1", as the expected argument list shows.
  check.ping_count = 0;
  const CheckOutcome o = run(check);
  EXPECT_EQ(o.status, "failing");
  EXPECT_EQ(o.value, 0.0);
  // The check fails and keeps ping's own exit status.
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.message, "Packets: Sent = 1, Received = 0, Lost = 1 (100% loss),");
  EXPECT_TRUE(o.stdout_text->starts_with("Pinging host"));
  std::string args;
  // read_file returns a false value when it succeeds.
  ASSERT_FALSE(platform::read_file(args_file, args));
  // The host arrives as one argument that is never run by a shell, so "; echo injected" stays part
  // of the name.
  EXPECT_EQ(args, "-n\n1\n-w\n1000\n127.0.0.1; echo injected\n");
}

// The ping script appends its second argument, the count after -n, to "starts", then waits for
// "release" before printing a summary built from that count.
TEST_F(Checks, ADefinitionStillRunningIsJoinedNotStartedAgain) {
  const std::string dir = bin_.path().string();
  stand_in("ping", "echo \"$2\" >> '" + dir + "/starts'\n"
                   "while [ ! -f '" + dir + "/release' ]; do sleep 0.05; done\n"
                   "echo \"    Packets: Sent = $2, Lost = 0 (0% loss),\"\n");
  auto starts = [&] {
    std::string text;
    (void)platform::read_file(bin_.path() / "starts", text);
    return text;
  };
  protocol::CheckPayload one = of_type("ping");
  one.ping_hostname = "127.0.0.1";
  one.ping_count = 1;
  // Only the count differs, and that is enough to make it a separate definition that starts its
  // own ping.
  protocol::CheckPayload two = one;
  two.ping_count = 2;

  // Both definitions' pings run before either may end.
  std::thread releaser([&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (starts().size() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    std::ofstream(bin_.path() / "release");
  });
  // One thread: the second call of `one` is under way before any ping ends.
  Runtime single{1};
  using namespace boost::asio::experimental::awaitable_operators;
  // The && operator runs the three checks at once and waits for all of them.
  const auto [first, joined, other] = single.block_on(
      [&]() -> boost::asio::awaitable<
                std::tuple<std::optional<CheckOutcome>, std::optional<CheckOutcome>, std::optional<CheckOutcome>>> {
        co_return co_await (run_check(one, script_runner_, timings_) && run_check(one, script_runner_, timings_) &&
                            run_check(two, script_runner_, timings_));
      }());
  releaser.join();
  // One ping per definition, in whichever order they began.
  auto started = [&](char count) { return std::ranges::count(starts(), count); };
  EXPECT_EQ(started('1'), 1);
  EXPECT_EQ(started('2'), 1);
  ASSERT_TRUE(first && joined && other);
  EXPECT_EQ(first->message, "Packets: Sent = 1, Lost = 0 (0% loss),");
  // The joined call gets the outcome of the ping already running rather than starting its own.
  EXPECT_EQ(joined->message, first->message);
  EXPECT_EQ(other->message, "Packets: Sent = 2, Lost = 0 (0% loss),");

  // Once it has ended, the next call runs it again.
  EXPECT_EQ(run(one).status, "passing");
  // The second start of the count-1 ping shows that joining applies only while a run is still in
  // progress.
  EXPECT_EQ(started('1'), 2);
}

// The sc.exe script exits with 1056 on "start" unless "startable" exists; otherwise it prints a
// query whose state line holds the contents of "state".
TEST_F(Checks, ServiceStatesAndRestart) {
  // The stand-in reports the state in the file "state" and "starts" the
  // service by writing RUNNING there when "startable" exists.
  const std::string dir = bin_.path().string();
  stand_in("sc.exe", "if [ \"$1\" = start ]; then [ -f '" + dir + "/startable' ] || exit 1056; echo '4  RUNNING' > '" +
                         dir + "/state'; exit 0; fi\n"
                         "echo \"SERVICE_NAME: $2\"\necho \"        STATE              : $(cat '" + dir +
                         "/state')\"\n");
  auto set_state = [&](const std::string& s) { std::ofstream(bin_.path() / "state") << s << "\n"; };
  protocol::CheckPayload check = of_type("service");
  check.service_name = "RunningAgent";

  set_state("4  RUNNING");
  CheckOutcome o = run(check);
  EXPECT_EQ(o.status, "passing");
  EXPECT_EQ(o.exit_code, 0);
  // The message uses the state word exactly as sc.exe printed it.
  EXPECT_EQ(o.message, "Service 'RunningAgent' is RUNNING");

  set_state("1  STOPPED");
  o = run(check);
  EXPECT_EQ(o.message, "Service 'RunningAgent' is STOPPED");
  EXPECT_EQ(o.value, 0.0);
  // The exit code is 1 even though the script's query exits with 0, so it follows the state and
  // not sc.exe's status.
  EXPECT_EQ(o.exit_code, 1);

  check.service_restart_if_stopped = true;
  // The start command fails with 1056, so the service stays stopped and the message says the
  // restart failed.
  EXPECT_EQ(run(check).message, "Service 'RunningAgent' is STOPPED and restart failed");
  std::ofstream(bin_.path() / "startable");
  o = run(check);
  EXPECT_EQ(o.status, "passing");
  // The start now writes RUNNING into "state", so the query that follows finds the service
  // running.
  EXPECT_EQ(o.message, "Service 'RunningAgent' was stopped, successfully restarted");

  set_state("2  START_PENDING");
  o = run(check);
  EXPECT_EQ(o.message, "Service 'RunningAgent' is in state: 2  start_pending");
  // A state that is neither running nor stopped is reported in lower case and carries no stdout.
  EXPECT_FALSE(o.stdout_text);
}

}  // namespace
}  // namespace kestrum::test
