/*
 * Tests the WMI wrapper: the numeric and boolean conversions of Value, property lookup on Row, the
 * parser for WQL select lists, and the asynchronous query entry point. run_query drives query() to
 * completion on its own io_context, so each test reads a plain Result. The query handler set for
 * tests is process-wide state that query() answers from while it is set. The WmiQuery fixture
 * clears it after every test, and with no handler the tests expect the reply that WMI is not
 * available.
 */
#include "platform/wmi.h"

#include <cstdint>
#include <future>
#include <limits>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/internal/wmi_query.h"

namespace kestrum::platform::wmi {
namespace {

using namespace std::chrono_literals;

// Spawns the query coroutine on a fresh io_context. io.run() returns only once no work is left, so
// out has been filled by then. future.get() rethrows any exception from the coroutine before *out
// is dereferenced. Each query gets a 5-second timeout.
Result<std::vector<Row>> run_query(std::string name_space, std::string wql) {
  boost::asio::io_context io;
  std::optional<Result<std::vector<Row>>> out;
  auto future = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { out.emplace(co_await query(std::move(name_space), std::move(wql), 5s)); },
      boost::asio::use_future);
  io.run();
  future.get();
  return std::move(*out);
}

// Handlers set by a test never outlive it.
class WmiQuery : public ::testing::Test {
 protected:
  // An empty function object clears the handler, so later queries take the normal path again.
  void TearDown() override { set_query_handler_for_tests({}); }
};

TEST(WmiValue, ConversionsTakeOnlyWhatFits) {
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    Value value;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
    std::optional<double> real;
  };
  // Each row gives what as_u64, as_i64 and as_double return for one Value. Integers convert only
  // when they are in range: u64_max has no i64 form and -1 has no u64 form. A string converts to
  // an integer only when its whole text is a decimal number that fits. Leading space, trailing
  // letters, the empty string and a value one above u64_max all fail, and no string converts to
  // double. A double gives no integer, and bool, DateTime and the empty Value give nothing.
  const Case cases[] = {
      {{std::uint64_t{25274564608}}, 25274564608u, 25274564608, 25274564608.0},
      {{u64_max}, u64_max, std::nullopt, static_cast<double>(u64_max)},
      {{std::int64_t{-1}}, std::nullopt, -1, -1.0},
      {{i64_min}, std::nullopt, i64_min, static_cast<double>(i64_min)},
      {{std::string("18446744073709551615")}, u64_max, std::nullopt, std::nullopt},
      {{std::string("18446744073709551616")}, std::nullopt, std::nullopt, std::nullopt},
      {{std::string("-42")}, std::nullopt, -42, std::nullopt},
      {{std::string("12abc")}, std::nullopt, std::nullopt, std::nullopt},
      {{std::string(" 12")}, std::nullopt, std::nullopt, std::nullopt},
      {{std::string("")}, std::nullopt, std::nullopt, std::nullopt},
      {{2.5}, std::nullopt, std::nullopt, 2.5},
      {{true}, std::nullopt, std::nullopt, std::nullopt},
      {{DateTime{"20261212232840.630000+000"}}, std::nullopt, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The cases have no names, so failures are labelled with the variant index and, for text
    // values, the text.
    SCOPED_TRACE(testing::PrintToString(c.value.v.index()) + " " +
                 (c.value.text() != nullptr ? *c.value.text() : std::string()));
    EXPECT_EQ(c.value.as_u64(), c.u64);
    EXPECT_EQ(c.value.as_i64(), c.i64);
    EXPECT_EQ(c.value.as_double(), c.real);
  }
  // as_bool answers only for a bool Value; neither the integer 1 nor the string "True" counts as
  // true.
  EXPECT_EQ(Value{false}.as_bool(), false);
  EXPECT_EQ(Value{std::uint64_t{1}}.as_bool(), std::nullopt);
  EXPECT_EQ(Value{std::string("True")}.as_bool(), std::nullopt);
}

TEST(WmiRow, GetIgnoresAsciiCaseAndGivesNullWhenAbsent) {
  const Row row{{{"DeviceId", Value{std::string("CPU0")}}, {"NumberOfCores", Value{std::uint64_t{8}}}}};
  // Lookup ignores ASCII case, so "DeviceID" finds "DeviceId", but it must match the whole name.
  // The prefix "DeviceI" and an unknown name both give a null Value rather than an error.
  ASSERT_NE(row.get("DeviceID").text(), nullptr);
  EXPECT_EQ(*row.get("DeviceID").text(), "CPU0");
  EXPECT_EQ(row.get("numberofcores").as_u64(), 8u);
  EXPECT_TRUE(row.get("Name").is_null());
  EXPECT_TRUE(row.get("DeviceI").is_null());
}

TEST(WmiSelect, PropertiesInTheQueriedOrder) {
  using Names = std::optional<std::vector<std::string>>;
  // The result holds the names between SELECT and FROM, trimmed and in query order.
  EXPECT_EQ(internal::selected_properties("SELECT TotalPhysicalMemory, Model FROM Win32_ComputerSystem"),
            (Names{{"TotalPhysicalMemory", "Model"}}));
  // Keywords match in any case, and any whitespace, including tabs and newlines, separates the
  // tokens.
  EXPECT_EQ(internal::selected_properties("  select\tName ,Value,SensorType\nfrom Sensor where SensorType='Temperature'"),
            (Names{{"Name", "Value", "SensorType"}}));
  // A FROM inside a quoted value or a longer name is not the clause.
  EXPECT_EQ(internal::selected_properties("SELECT FromAddress FROM X WHERE A = ' from '"), (Names{{"FromAddress"}}));
  // A star list gives nullopt, as does a query that is not a SELECT: an ASSOCIATORS OF query, or
  // SELECT run together with the first name.
  EXPECT_EQ(internal::selected_properties("SELECT * FROM Win32_Processor"), std::nullopt);
  EXPECT_EQ(internal::selected_properties("ASSOCIATORS OF {Win32_DiskDrive.DeviceID='x'}"), std::nullopt);
  EXPECT_EQ(internal::selected_properties("SELECTName FROM X"), std::nullopt);
}

TEST_F(WmiQuery, WithoutWmiTheAnswerIsThatItIsNotAvailable) {
  // The fixture has cleared the handler, so the query goes down the normal path. The error message
  // carries the namespace as written, followed by the not-available reason.
  const auto rows = run_query(R"(root\WMI)", "SELECT * FROM MSAcpi_ThermalZoneTemperature");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message(),
            R"(WMI query in namespace root\WMI failed: WMI is not available on this system)");
}

TEST_F(WmiQuery, TheTestHandlerAnswersUntilReset) {
  std::string seen;
  // The lambda records its arguments and fails for one namespace only. The first query shows that
  // the arguments reach it unchanged, and the second shows that the handler's Error comes back as
  // the result's error text.
  set_query_handler_for_tests([&](std::string_view name_space, std::string_view wql) -> Result<std::vector<Row>> {
    seen = std::string(name_space) + " | " + std::string(wql);
    if (name_space == "root/LibreHardwareMonitor") return Error("Invalid namespace (0x8004100E)");
    return std::vector<Row>{Row{{{"Name", Value{std::string("CPU Package")}}, {"Value", Value{61.5}}}}};
  });

  const auto rows = run_query(R"(root\cimv2)", "SELECT Name, Value FROM Sensor");
  EXPECT_EQ(seen, R"(root\cimv2 | SELECT Name, Value FROM Sensor)");
  ASSERT_TRUE(rows.ok()) << rows.error().report();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].get("value").as_double(), 61.5);

  const auto failed = run_query("root/LibreHardwareMonitor", "SELECT * FROM Sensor");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Invalid namespace (0x8004100E)");

  set_query_handler_for_tests({});
  seen.clear();
  // After the reset the lambda is no longer called: seen stays empty and the query fails.
  EXPECT_FALSE(run_query(R"(root\cimv2)", "SELECT Name, Value FROM Sensor").ok());
  EXPECT_EQ(seen, "");
}

}  // namespace
}  // namespace kestrum::platform::wmi
