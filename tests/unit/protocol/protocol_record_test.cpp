// The generic record reader over held values: the forms and error texts that
// the configuration file, the live settings and buffered payloads share.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/config_update.h"
#include "protocol/json_reader.h"
#include "protocol/record.h"

namespace kestrum::protocol {
namespace {

// The three variants share the table in the `describe` below. Input is matched against the
// lower-case wire names, so `Restart` is rejected, while the capitalized names appear in
// diagnostic text.
enum class Mode { Alert, Restart, Ignore };

// Fixture record. `name` has no default, and `action` and `max_restarts` keep their member
// initializers (Alert, 3) when the key is absent. `command` is empty when absent or null. In array
// form the four members are taken by position, in this declaration order.
struct Watch {
  std::string name;
  Mode action = Mode::Alert;
  std::uint32_t max_restarts = 3;
  std::optional<std::string> command;
};

// Each entry ties a wire name to a value and a shown name. write_json emits the wire name
// (`ignore`) and debug_text_of emits the shown one (`Ignore`). The listing order here is the order
// of the names in the "expected one of" error text.
constexpr auto describe(Type<Mode>) {
  return unit_enum(variant("alert", Mode::Alert, "Alert"), variant("restart", Mode::Restart, "Restart"),
                   variant("ignore", Mode::Ignore, "Ignore"));
}

// `req` turns an absent key into a "missing field" error, `def` keeps the member's initializer,
// and `opt` maps absent or null to nullopt. The order of the four entries fixes the array
// positions, the JSON output order and the debug text order.
constexpr auto describe(Type<Watch>) {
  return record<Watch>("Watch", req("name", &Watch::name), def("action", &Watch::action),
                       def("max_restarts", &Watch::max_restarts), opt("command", &Watch::command));
}

// A parse failure fails the current test but still returns an empty Value. The reader that follows
// then reports its own error instead of the test dereferencing an unset result.
Value json(std::string_view text) {
  auto v = parse_json_value(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? std::move(v).value() : Value();
}

// Reduces a read to "ok" or to the bare message, so the error tables compare plain strings.
std::string held_error(std::string_view text, HeldFlavor flavor) {
  auto r = read_held<Watch>(json(text), flavor);
  return r ? std::string("ok") : r.error().message();
}

// Unknown keys are skipped, even when they carry nested arrays and objects. A null for an opt
// field gives nullopt, and absent def fields take their initializers. The array form then fills
// all four members by position, with "restart" mapping to Mode::Restart.
TEST(ProtocolRecord, ObjectAndArrayFormsWithDefaults) {
  auto a = read_held<Watch>(json(R"({"name":"svc","command":null,"other":[1,{"x":2}]})"), HeldFlavor::Content);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->name, "svc");
  EXPECT_EQ(a->action, Mode::Alert);
  EXPECT_EQ(a->max_restarts, 3u);
  EXPECT_FALSE(a->command);

  auto b = read_held<Watch>(json(R"(["svc","restart",7,"run.exe"])"), HeldFlavor::Content);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->action, Mode::Restart);
  EXPECT_EQ(b->max_restarts, 7u);
  EXPECT_EQ(b->command, "run.exe");
}

// The flavor decides what happens to an array longer than the four fields: Content reports
// "expected 4 elements in sequence", JsonValue reports "expected fewer elements in array", and
// Toml accepts it. An enum given as a map needs exactly one key whose value is null, and a
// sequence is not an accepted enum form. Escapes inside a string are shown as written.
TEST(ProtocolRecord, HeldErrorTexts) {
  struct Case {
    const char* text;
    HeldFlavor flavor;
    const char* error;
  } cases[] = {
      {R"({})", HeldFlavor::Content, "missing field `name`"},
      {R"({"name":"a","name":"b"})", HeldFlavor::Content, "duplicate field `name`"},
      {R"({"name":5})", HeldFlavor::Content, "invalid type: integer `5`, expected a string"},
      {R"({"name":"a","max_restarts":-5})", HeldFlavor::Toml, "invalid value: integer `-5`, expected u32"},
      {R"({"name":"a","max_restarts":4294967296})", HeldFlavor::Toml,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"a","max_restarts":1.5})", HeldFlavor::Toml, "invalid type: floating point `1.5`, expected u32"},
      {R"({"name":"a","max_restarts":true})", HeldFlavor::Toml, "invalid type: boolean `true`, expected u32"},
      {R"({"name":"a","action":"Restart"})", HeldFlavor::Toml,
       "unknown variant `Restart`, expected one of `alert`, `restart`, `ignore`"},
      {R"({"name":"a","action":{"restart":1}})", HeldFlavor::Content,
       "invalid type: integer `1`, expected unit"},
      {R"({"name":"a","action":{}})", HeldFlavor::Content,
       "invalid value: map, expected map with a single key"},
      {R"({"name":"a","action":[1]})", HeldFlavor::Content, "invalid type: sequence, expected string or map"},
      {R"("x\"y")", HeldFlavor::Content, "invalid type: string \"x\\\"y\", expected struct Watch"},
      {R"(null)", HeldFlavor::Content, "invalid type: null, expected struct Watch"},
      {R"(["a","alert",1])", HeldFlavor::Content, "invalid length 3, expected struct Watch with 4 elements"},
      {R"(["a","alert",1,null,5])", HeldFlavor::Content, "invalid length 5, expected 4 elements in sequence"},
      {R"(["a","alert",1,null,5])", HeldFlavor::JsonValue, "invalid length 5, expected fewer elements in array"},
      {R"(["a","alert",1,null,5])", HeldFlavor::Toml, "ok"},
      {R"(["a"])", HeldFlavor::Toml, "invalid length 3, expected struct Watch with 4 elements"},
      {R"([])", HeldFlavor::Toml, "invalid length 0, expected struct Watch with 4 elements"},
  };
  // Streaming the input text names the failing row.
  for (const auto& c : cases) EXPECT_EQ(held_error(c.text, c.flavor), c.error) << c.text;
}

// A read error carries the position stored on the offending value, plus the key path from the
// value passed in: here the array index, then the field name.
TEST(ProtocolRecord, HeldErrorKeepsPlaceAndKeyPath) {
  Value name = Value::string("svc");
  Value bad = Value::integer(-1);
  // This position, not one from a containing value, is what err.pos and err.text() report.
  bad.set_pos({7, 16});
  Value table = Value::object({{"name", name}, {"max_restarts", bad}});
  Value root = Value::object({{"services", Value::array({table})}});
  ReadError err;
  std::vector<Watch> out;
  // Reading starts at the `services` array, so the path begins with element index "0" and has no
  // "services" entry.
  ASSERT_FALSE(read_held(*root.find("services"), HeldFlavor::Toml, out, err));
  EXPECT_EQ(err.message, "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(err.pos, (SourcePos{7, 16}));
  EXPECT_EQ(err.path, (std::vector<std::string>{"0", "max_restarts"}));
  // text() is the message with " at line L column C" appended from pos.
  EXPECT_EQ(err.text(), "invalid value: integer `-1`, expected u32 at line 7 column 16");
}

// Both writers follow the describe order. JSON escapes the quote, uses the wire name and writes
// null for an empty optional. Debug text uses the shown variant name and None.
TEST(ProtocolRecord, WritesAndShowsInDeclaredOrder) {
  Watch w{"svc \"x\"", Mode::Ignore, 2, std::nullopt};
  EXPECT_EQ(write_json(w), R"({"name":"svc \"x\"","action":"ignore","max_restarts":2,"command":null})");
  EXPECT_EQ(debug_text_of(w), R"(Watch { name: "svc \"x\"", action: Ignore, max_restarts: 2, command: None })");
}

// Repeated keys are collapsed before reading, so the reader never sees a duplicate; the last row
// of the table below depends on this.
std::string config_update_error(std::string_view text) {
  auto r = read_config_update(json(text).deduplicated());
  return r ? std::string("ok") : r.error().message();
}

// Null or absent sections are accepted, and unknown top-level keys such as `tooltip` are skipped.
// Errors name the section's struct, and numbers are range-checked against each field's width, so
// 300 fails as u8. The payload's array form takes four positional sections, and a fifth is
// rejected.
TEST(ProtocolConfigUpdate, ReadsSectionsAndRejectsWholeUpdates) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({})", "ok"},
      {R"({"metrics":null,"tooltip":1})", "ok"},
      {R"(null)", "invalid type: null, expected struct ConfigUpdatePayload"},
      {R"("x")", "invalid type: string \"x\", expected struct ConfigUpdatePayload"},
      {R"(5)", "invalid type: integer `5`, expected struct ConfigUpdatePayload"},
      {R"({"tray":5})", "invalid type: integer `5`, expected struct TrayConfigUpdate"},
      {R"({"tray":{"enabled":true},"user_inventory":{}})", "missing field `interval_hours`"},
      {R"({"updates":{"maintenance_window":{"start_hour":1,"end_hour":2}}})", "missing field `days`"},
      {R"({"updates":{"maintenance_window":{"start_hour":300,"end_hour":2,"days":[]}}})",
       "invalid value: integer `300`, expected u8"},
      {R"({"metrics":{"interval_seconds":60.0}})", "invalid type: floating point `60.0`, expected u64"},
      {R"({"metrics":{"interval_seconds":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"([null,null,null])", "invalid length 3, expected struct ConfigUpdatePayload with 4 elements"},
      {R"([null,null,null,null,null])", "invalid length 5, expected fewer elements in array"},
      {R"({"user_inventory":[]})", "invalid length 0, expected struct UserInventoryConfigUpdate with 1 element"},
      {R"({"metrics":[1,null,null,null,null,null,null,null,null]})",
       "invalid length 9, expected fewer elements in array"},
      // A repeated key is no error in a held document: the later one counts.
      {R"({"user_inventory":{},"user_inventory":{"interval_hours":0}})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_update_error(c.text), c.error) << c.text;
}

// Sections may mix forms: `updates` is given as an array whose fourth element is the window
// object, with its keys out of declared order.
TEST(ProtocolConfigUpdate, KeepsValuesAndShowsTheWindow) {
  auto r = read_config_update(
      json(R"({"metrics":{"collect_cpu":false,"collect_disk":null},"tray":{"dashboard_url":"https://d"},)"
           R"("updates":[true,"beta",72,{"days":["sat","sun"],"end_hour":4,"start_hour":2}],)"
           R"("user_inventory":{"interval_hours":6}})")
          .deduplicated());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->metrics->collect_cpu, false);
  // A null optional metric stays empty.
  EXPECT_FALSE(r->metrics->collect_disk);
  // interval_seconds is absent from the input, so it stays empty.
  EXPECT_FALSE(r->metrics->interval_seconds);
  EXPECT_EQ(r->tray->dashboard_url, "https://d");
  // 72 is the third element of the `updates` array.
  EXPECT_EQ(r->updates->defer_hours, 72u);
  EXPECT_EQ(r->user_inventory->interval_hours, 6u);
  // The window's debug text follows declared order, start before end, although the input listed
  // end_hour first.
  EXPECT_EQ(debug_text(*r->updates->maintenance_window),
            R"(MaintenanceWindow { start_hour: 2, end_hour: 4, days: ["sat", "sun"] })");
}

}  // namespace
}  // namespace kestrum::protocol
