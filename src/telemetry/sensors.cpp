/*
 * Reads hardware sensor values for a metrics sample. read_hardware_sensors first queries the
 * monitor's WMI namespace for temperature, voltage, fan and power sensors. It keeps rows that have
 * a name, a number and a plausible value, and picks the CPU and GPU temperatures by name. If that
 * query fails, returns nothing or has every row filtered out, it falls back to the first ACPI
 * thermal zone, converted from tenths of a kelvin.
 */
#include "telemetry/sensors.h"

#include <string>
#include <string_view>

#include "core/logging.h"
#include "platform/utf8.h"
#include "platform/wmi.h"
#include "protocol/json_writer.h"
#include "protocol/value.h"

namespace kestrum::metrics {

namespace wmi = platform::wmi;
using protocol::TemperatureReading;

namespace {

constexpr std::string_view kTarget = "kestrum_agent::metrics";
constexpr std::string_view kSensorNamespace = "root\\LibreHardwareMonitor";
constexpr std::string_view kSensorQuery =
    "SELECT Name, Value, SensorType FROM Sensor WHERE SensorType = 'Temperature' OR SensorType = 'Voltage' "
    "OR SensorType = 'Fan' OR SensorType = 'Power'";
constexpr std::size_t kShownChars = 200;

// An unknown type gets an empty unit.
std::string unit_of(std::string_view type) {
  if (type == "Temperature") return "°C";
  if (type == "Voltage") return "V";
  if (type == "Fan") return "RPM";
  if (type == "Power") return "W";
  return "";
}

// Bounds depend on the type, and NaN fails every comparison and is dropped. A fan at 0 RPM or a
// power of 0 W is kept, but a temperature or voltage of 0 is not.
bool in_range(std::string_view type, float v) {
  if (type == "Temperature") return v > 0 && v < 150;
  if (type == "Voltage") return v > 0 && v < 15;
  if (type == "Fan") return v >= 0 && v < 20000;
  if (type == "Power") return v >= 0 && v < 2000;
  return v > 0;
}

// Only ASCII letters change; other bytes, such as parts of UTF-8 characters, are left as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains_any(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts)
    if (s.find(p) != std::string_view::npos) return true;
  return false;
}

// Produces "None" or "Some(x)" for the debug line.
std::string debug_temp(const std::optional<float>& t) {
  if (!t) return "None";
  std::string out = "Some(";
  protocol::append_debug_f32(out, *t);
  return out + ")";
}

protocol::Value json_of(const wmi::Value& v) {
  // Text is checked first. A DateTime becomes its CIM text, arrays are converted item by item, and
  // any other kind becomes null.
  if (const std::string* s = v.text()) return protocol::Value::string(*s);
  if (const auto* b = std::get_if<bool>(&v.v)) return protocol::Value::boolean(*b);
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) return protocol::Value::integer(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v.v)) return protocol::Value::uinteger(*u);
  if (const auto* d = std::get_if<double>(&v.v)) return protocol::Value::floating(*d);
  if (const auto* t = std::get_if<wmi::DateTime>(&v.v)) return protocol::Value::string(t->cim_text);
  if (const auto* a = std::get_if<wmi::Array>(&v.v)) {
    protocol::Value::Array items;
    for (const wmi::Value& item : *a) items.push_back(json_of(item));
    return protocol::Value::array(std::move(items));
  }
  return protocol::Value::null();
}

// The rows as compact JSON, one object for a single row: what the warning
// shows of an answer whose every item was dropped.
std::string rows_text(const std::vector<wmi::Row>& rows) {
  protocol::Value::Array items;
  for (const wmi::Row& row : rows) {
    protocol::Value::Object members;
    for (const auto& [name, value] : row.values) members.emplace_back(name, json_of(value));
    items.push_back(protocol::Value::object(std::move(members)));
  }
  if (items.size() == 1) return protocol::json::to_text(items.front());
  return protocol::json::to_text(protocol::Value::array(std::move(items)));
}

boost::asio::awaitable<std::optional<SensorReadings>> query_lhm_sensors(std::chrono::milliseconds timeout) {
  Result<std::vector<wmi::Row>> answer =
      co_await wmi::query(std::string(kSensorNamespace), std::string(kSensorQuery), timeout);
  if (!answer.ok()) {
    logging::warn(kTarget, "lhm: WMI query failed ({}): {}", kSensorNamespace, answer.error().message());
    co_return std::nullopt;
  }
  const std::vector<wmi::Row>& rows = *answer;
  if (rows.empty()) {
    logging::warn(kTarget, "lhm: WMI query returned empty output");
    logging::warn(kTarget, "lhm: WMI query returned no sensors (LHM may not have initialized yet)");
    co_return std::nullopt;
  }
  logging::debug(kTarget, "lhm: parsed {} hardware sensors", rows.size());

  SensorReadings out;
  std::vector<TemperatureReading> list;
  bool cpu_open = true;
  for (const wmi::Row& row : rows) {
    const std::string* name = row.get("Name").text();
    // Rows without a name or a numeric Value are skipped without a warning.
    if (name == nullptr || name->empty()) continue;
    const std::optional<double> number = row.get("Value").as_double();
    if (!number) continue;
    const std::string* raw_type = row.get("SensorType").text();
    // A row without a type is treated as a temperature.
    const std::string type = raw_type ? *raw_type : "Temperature";
    const float value = static_cast<float>(*number);
    // The value is narrowed to float before the range check, so the check sees exactly what is
    // stored.
    if (!in_range(type, value)) continue;
    if (type == "Temperature") {
      const std::string n = lower(*name);
      // GPU names are tested first, so a name holding both "gpu" and "package" counts as GPU. Only
      // the first GPU reading is kept.
      if (contains_any(n, {"gpu", "nvidia", "radeon"})) {
        if (!out.gpu_temp_celsius) out.gpu_temp_celsius = value;
      } else if (cpu_open && (contains_any(n, {"cpu package", "core (tctl)", "package"}) || n == "cpu" ||
                              n.starts_with("temperature"))) {
        out.cpu_temp_celsius = value;
        // Only the first CPU-like name sets the CPU temperature; later matches are still listed.
        cpu_open = false;
      }
    }
    // Every in-range row goes into the list, whatever its type, with no critical value.
    list.push_back({*name, value, type, unit_of(type), std::nullopt});
  }
  if (list.empty()) {
    logging::warn(kTarget, "lhm: parsed {} array items but all filtered (first 200 chars: {})", rows.size(),
                  platform::first_chars(rows_text(rows), kShownChars));
    // Returning nothing here, rather than an empty result, makes read_hardware_sensors fall back
    // to the thermal zone.
    co_return std::nullopt;
  }
  logging::debug(kTarget, "lhm: ok — cpu={}°C gpu={}°C sensors={}", debug_temp(out.cpu_temp_celsius),
                 debug_temp(out.gpu_temp_celsius), list.size());
  out.readings = std::move(list);
  co_return out;
}

struct Component {
  std::string label;
  float temperature = 0;
  std::optional<float> critical;
};

// Whole kelvins come first, by integer division: 3032 gives 303, and 303 - 273.15 = 29.85.
float celsius_of_tenths_kelvin(std::uint64_t tenths) { return static_cast<float>(tenths / 10) - 273.15f; }

// The first ACPI thermal zone, as one component labelled "Computer".
boost::asio::awaitable<std::vector<Component>> temperature_components(std::chrono::milliseconds timeout) {
  Result<std::vector<wmi::Row>> answer = co_await wmi::query(
      "root\\WMI", "SELECT CurrentTemperature, CriticalTripPoint FROM MSAcpi_ThermalZoneTemperature", timeout);
  // Only the first zone is read, and it counts only when both its current and critical values are
  // present; otherwise the list is empty.
  if (!answer.ok() || answer->empty()) co_return std::vector<Component>{};
  const wmi::Row& zone = answer->front();
  const std::optional<std::uint64_t> current = zone.get("CurrentTemperature").as_u64();
  const std::optional<std::uint64_t> critical = zone.get("CriticalTripPoint").as_u64();
  if (!current || !critical) co_return std::vector<Component>{};
  co_return std::vector<Component>{{"Computer", celsius_of_tenths_kelvin(*current), celsius_of_tenths_kelvin(*critical)}};
}

boost::asio::awaitable<SensorReadings> read_component_temperatures(std::chrono::milliseconds timeout) {
  SensorReadings out;
  std::vector<TemperatureReading> list;
  for (const Component& c : co_await temperature_components(timeout)) {
    // Temperatures at or below 0 °C are dropped, and so is NaN, since !(t > 0) is true for it.
    if (!(c.temperature > 0.0f)) continue;
    list.push_back({c.label, c.temperature, "Temperature", "°C", c.critical});
    const std::string label = lower(c.label);
    // The only label produced is "Computer", which matches none of these markers, so this source
    // leaves the CPU and GPU temperatures absent.
    if (!out.cpu_temp_celsius && contains_any(label, {"package id", "cpu", "tctl", "tccd", "core 0"}))
      out.cpu_temp_celsius = c.temperature;
    if (!out.gpu_temp_celsius && contains_any(label, {"gpu", "nvidia", "radeon", "amdgpu"}))
      out.gpu_temp_celsius = c.temperature;
  }
  // readings stays absent when nothing passed, so it is never an empty list.
  if (!list.empty()) out.readings = std::move(list);
  co_return out;
}

}  // namespace

boost::asio::awaitable<SensorReadings> read_hardware_sensors(std::chrono::milliseconds timeout) {
  // The thermal zone is read only when the sensor query gave nothing usable.
  if (std::optional<SensorReadings> lhm = co_await query_lhm_sensors(timeout)) co_return std::move(*lhm);
  co_return co_await read_component_temperatures(timeout);
}

}  // namespace kestrum::metrics
