// The sensor readings from rows that a stand-in WMI gives: the filter, units,
// ranges, the processor and graphics choice, the log lines and the thermal
// zone that answers when the sensor namespace gives nothing.
#include "telemetry/sensors.h"

#include <gtest/gtest.h>

#include "entry/runtime.h"
#include "log_capture.h"
#include "platform/wmi.h"

namespace kestrum::metrics {
namespace {

using namespace std::chrono_literals;
namespace wmi = platform::wmi;
using protocol::TemperatureReading;

// Log target whose captured lines the tests compare.
constexpr std::string_view kTarget = "kestrum_agent::metrics";

wmi::Value text(std::string s) { return {std::move(s)}; }
wmi::Value real(double d) { return {d}; }

// A row with the three columns read from the sensor namespace; an empty wmi::Value gives a column
// that has no value.
wmi::Row sensor(wmi::Value name, wmi::Value value, wmi::Value type) {
  return {{{"Name", std::move(name)}, {"Value", std::move(value)}, {"SensorType", std::move(type)}}};
}
wmi::Row temp(std::string name, double value) { return sensor(text(std::move(name)), real(value), text("Temperature")); }

// Answers the sensor namespace with `sensors` and the thermal zone with
// `zone`, and records the namespaces asked.
class Sensors : public ::testing::Test {
 protected:
  // Installs a query handler for the whole process that records each namespace asked and answers
  // from the members, so tests set sensors_ and zone_ before read(); the destructor removes it
  // again.
  Sensors() {
    wmi::set_query_handler_for_tests([this](std::string_view ns, std::string_view) -> Result<std::vector<wmi::Row>> {
      asked_.emplace_back(ns);
      if (ns == "root\\LibreHardwareMonitor") return sensors_;
      if (ns == "root\\WMI") return zone_;
      return Error("unexpected namespace");
    });
  }
  ~Sensors() override { wmi::set_query_handler_for_tests({}); }
  // Reads with a 1 s limit on the one-thread runtime.
  SensorReadings read() { return runtime_.block_on(read_hardware_sensors(1s)); }

  Result<std::vector<wmi::Row>> sensors_ = std::vector<wmi::Row>{};
  Result<std::vector<wmi::Row>> zone_ = std::vector<wmi::Row>{};
  std::vector<std::string> asked_;
  Runtime runtime_{1};
};

// Name matching ignores case ("cpu", "package"), the first match of each kind wins, a graphics
// name containing "package" never counts for the processor, and labels keep row order after
// filtering. 0 V, 15 V, 20'000 RPM, load 0 and 2'000 W are dropped while fan 0 and power 0 stay.
// Rows with an empty name or a text or missing value are dropped, and a missing type counts as a
// temperature.
TEST_F(Sensors, FilterUnitsRangesAndTheFirstProcessorAndGraphicsMatch) {
  struct Case {
    const char* what;
    std::vector<wmi::Row> rows;
    std::optional<float> cpu, gpu;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"graphics first, processor second", {temp("GPU Core", 60), temp("CPU Package", 45)}, 45, 60,
       {"GPU Core", "CPU Package"}},
      {"a name starting with temperature closes the processor choice",
       {temp("Temperature #1", 30), temp("CPU Package", 45)}, 30, std::nullopt, {"Temperature #1", "CPU Package"}},
      {"core (tctl) needs the closing parenthesis", {temp("Core (Tctl/Tdie)", 50), temp("cpu", 41)}, 41, std::nullopt,
       {"Core (Tctl/Tdie)", "cpu"}},
      {"a graphics name never sets the processor", {temp("NVIDIA package", 70), temp("Radeon", 71)}, std::nullopt, 70,
       {"NVIDIA package", "Radeon"}},
      {"temperatures of 0 and 150 are dropped; fan 0 and power 0 kept",
       {temp("CPU Package", 0), temp("CPU Package", 150), sensor(text("Fan #1"), real(0), text("Fan")),
        sensor(text("CPU Power"), real(0), text("Power")), temp("package", 149.5)},
       149.5f, std::nullopt, {"Fan #1", "CPU Power", "package"}},
      {"ranges of the other types",
       {sensor(text("Vcore"), real(0), text("Voltage")), sensor(text("V12"), real(15), text("Voltage")),
        sensor(text("Vbat"), real(3.1), text("Voltage")), sensor(text("Fan #2"), real(20000), text("Fan")),
        sensor(text("Load"), real(0), text("Load")), sensor(text("Load"), real(1), text("Load")),
        sensor(text("GPU Power"), real(2000), text("Power"))},
       std::nullopt, std::nullopt, {"Vbat", "Load"}},
      {"empty names, text values and missing types",
       {sensor(text(""), real(40), text("Temperature")), sensor(text("CPU Package"), text("40"), text("Temperature")),
        sensor(text("CPU Package"), wmi::Value{}, text("Temperature")), sensor(text("cpu"), real(42), wmi::Value{})},
       42, std::nullopt, {"cpu"}},
  };
  for (const Case& c : cases) {
    sensors_ = c.rows;
    const SensorReadings r = read();
    EXPECT_EQ(r.cpu_temp_celsius, c.cpu) << c.what;
    EXPECT_EQ(r.gpu_temp_celsius, c.gpu) << c.what;
    std::vector<std::string> labels;
    // value() needs the readings list present, which holds here because every case keeps at least
    // one row.
    for (const TemperatureReading& t : r.readings.value()) labels.push_back(t.label);
    EXPECT_EQ(labels, c.labels) << c.what;
  }
}

// Units follow the type: °C, V, RPM and W, an empty unit for Clock, and a row without a type is
// labelled Temperature with °C. Two DEBUG lines report the count and the chosen values, and the
// zone namespace is never asked once readings exist.
TEST_F(Sensors, EachReadingCarriesItsTypeAndUnit) {
  sensors_ = std::vector<wmi::Row>{temp("CPU Package", 45.25), sensor(text("Vbat"), real(3.125), text("Voltage")),
                                   sensor(text("Fan #1"), real(1200), text("Fan")),
                                   sensor(text("CPU Power"), real(35.5), text("Power")),
                                   sensor(text("Clock"), real(3600), text("Clock")),
                                   sensor(text("cpu"), real(44), wmi::Value{})};
  test::LogCapture log;
  const SensorReadings r = read();
  log.finish();
  const std::vector<TemperatureReading> expected{
      {"CPU Package", 45.25f, "Temperature", "°C", std::nullopt}, {"Vbat", 3.125f, "Voltage", "V", std::nullopt},
      {"Fan #1", 1200.0f, "Fan", "RPM", std::nullopt},          {"CPU Power", 35.5f, "Power", "W", std::nullopt},
      {"Clock", 3600.0f, "Clock", "", std::nullopt},            {"cpu", 44.0f, "Temperature", "°C", std::nullopt}};
  EXPECT_EQ(r.readings, expected);
  EXPECT_EQ(log.of(kTarget), (std::vector<std::string>{"DEBUG lhm: parsed 6 hardware sensors",
                                                       "DEBUG lhm: ok — cpu=Some(45.25)°C gpu=None°C sensors=6"}));
  EXPECT_EQ(asked_, std::vector<std::string>{"root\\LibreHardwareMonitor"}) << "no fallback after readings";
}

TEST_F(Sensors, FailedEmptyOrFilteredQueriesWarnAndTheThermalZoneAnswers) {
  // 3000 tenths of kelvin: 300 - 273.15 in 32-bit floats.
  zone_ = std::vector<wmi::Row>{
      {{{"CurrentTemperature", wmi::Value{std::uint64_t{3005}}}, {"CriticalTripPoint", wmi::Value{std::int64_t{3732}}}}}};
  // Tenths of kelvin are divided by 10 in whole numbers before conversion: 3005 gives 300 K, so
  // 26.85 °C, and 3732 gives 373 K, so 99.85 °C as the critical point; one column is unsigned and
  // the other signed.
  const std::vector<TemperatureReading> zone_reading{{"Computer", 300.0f - 273.15f, "Temperature", "°C", 373.0f - 273.15f}};
  const std::string many(30, 'x');
  struct Case {
    Result<std::vector<wmi::Row>> answer;
    std::vector<std::string> lines;
  };
  // Each failure logs its own warning and then falls back to the zone. Filtered rows are shown as
  // JSON, one row as an object and several as an array, and the preview counts characters: two
  // full rows take 164, the third's opening 11 more, and 25 of its x's reach 200.
  const std::vector<Case> cases = {
      {Error("Namespace root\\LibreHardwareMonitor: invalid namespace (0x8004100E)"),
       {"WARN lhm: WMI query failed (root\\LibreHardwareMonitor): Namespace root\\LibreHardwareMonitor: invalid "
        "namespace (0x8004100E)"}},
      {std::vector<wmi::Row>{},
       {"WARN lhm: WMI query returned empty output",
        "WARN lhm: WMI query returned no sensors (LHM may not have initialized yet)"}},
      {std::vector<wmi::Row>{temp("CPU Package", 200)},
       {"DEBUG lhm: parsed 1 hardware sensors",
        "WARN lhm: parsed 1 array items but all filtered (first 200 chars: "
        "{\"Name\":\"CPU Package\",\"Value\":200.0,\"SensorType\":\"Temperature\"})"}},
      // Cut at 200 characters, never inside one.
      {std::vector<wmi::Row>{temp("é" + many, 0), temp("ü" + many, 0), temp("ö" + many, 0), temp("ä" + many, 0)},
       {"DEBUG lhm: parsed 4 hardware sensors",
        "WARN lhm: parsed 4 array items but all filtered (first 200 chars: [{\"Name\":\"é" + many +
            "\",\"Value\":0.0,\"SensorType\":\"Temperature\"},{\"Name\":\"ü" + many +
            "\",\"Value\":0.0,\"SensorType\":\"Temperature\"},{\"Name\":\"ö" + many.substr(0, 25) + ")"}},
  };
  for (const Case& c : cases) {
    sensors_ = c.answer;
    test::LogCapture log;
    const SensorReadings r = read();
    log.finish();
    EXPECT_EQ(log.of(kTarget), c.lines);
    EXPECT_EQ(r.readings, zone_reading);
    EXPECT_EQ(r.cpu_temp_celsius, std::nullopt) << "the label Computer names neither";
    EXPECT_EQ(r.gpu_temp_celsius, std::nullopt);
  }
}

// Nothing comes from no rows, a row without the critical point, or a reading at or below 0 °C:
// 2731 gives 273 K and 273 - 273.15 = -0.15 °C. A failed zone query likewise gives empty readings.
TEST_F(Sensors, ThermalZoneWithoutItsTwoValuesOrAboveZeroGivesNothing) {
  const std::vector<std::vector<wmi::Row>> zones = {
      {},
      {{{{"CurrentTemperature", wmi::Value{std::uint64_t{3000}}}}}},
      {{{{"CurrentTemperature", wmi::Value{std::uint64_t{2731}}}, {"CriticalTripPoint", wmi::Value{std::uint64_t{3732}}}}}},
  };
  for (const auto& zone : zones) {
    zone_ = zone;
    EXPECT_EQ(read(), SensorReadings{});
  }
  zone_ = Error("timed out after 1 s");
  EXPECT_EQ(read(), SensorReadings{});
}

}  // namespace
}  // namespace kestrum::metrics
