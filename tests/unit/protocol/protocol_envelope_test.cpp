// The message envelope and the encoding rules every record shares: accepted
// forms, the reader's error texts with their place, the depth limit, the
// scalar forms, and the compact writer's text forms.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string_view>
#include <limits>
#include <string>

#include "protocol/json_writer.h"
#include "protocol/record.h"
#include "protocol/server_message.h"

namespace kestrum::protocol {
namespace {

// The diagnostic text of the message, or the error text.
std::string read(std::string_view frame) {
  // A good message is rendered through debug_text, and a failure as "error: " plus its message, so
  // one string comparison covers both outcomes.
  auto m = deserialize_server_message(frame);
  return m ? debug_text(*m) : "error: " + m.error().message();
}

// A frame to read and the text it must produce.
struct Case {
  std::string frame;
  std::string expected;
};

TEST(ProtocolEnvelope, FormsAndErrorsWithTheirPlace) {
  // The envelope can be an object with type and an optional payload in either order, with unknown
  // keys skipped at any position. It can also be a one-key map {"run_checks":null} in place of the
  // type string, or a two-element array [tag, payload]. Unit variants take only a missing or null
  // payload, ack takes a map, and config_update keeps any payload as it stands.
  const Case cases[] = {
      {R"({"type":"run_checks"})", "RunChecks"},
      {R"({"type":"run_checks","payload":null})", "RunChecks"},
      {R"({"payload":null,"type":"run_checks"})", "RunChecks"},
      {" \t\r\n{\"type\":\"run_checks\"}\n ", "RunChecks"},
      {R"({"type":{"run_checks":null}})", "RunChecks"},
      {R"(["request_inventory",null])", "RequestInventory"},
      {R"({"id":2,"type":"request_inventory","data":[1,{"code":null}]})", "RequestInventory"},
      {R"({"a":[[[{}]]],"payload":null,"b":{"c":"\u00e9"},"type":"request_log_upload","z":-1.5e3})",
       "RequestLogUpload"},
      {R"({"type":"ack","payload":{}})", "Ack { message_id: None }"},
      {R"({"type":"config_update","payload":null})", "ConfigUpdate(Null)"},
      {R"({"type":"config_update","payload":[]})", "ConfigUpdate(Array [])"},
      {R"({"type":"run_checks","payload":{}})",
       "error: invalid type: map, expected unit variant ServerMessage::RunChecks at line 1 column 33"},
      {R"({"type":"request_log_upload","payload":{}})",
       "error: invalid type: map, expected unit variant ServerMessage::RequestLogUpload at line 1 column 41"},
      {R"({"type":"run_checks","payload":5})",
       "error: invalid type: integer `5`, expected unit variant ServerMessage::RunChecks at line 1 column 32"},
      {R"({"type":"config_update"})", "error: missing field `payload` at line 1 column 24"},
      {R"({"type":"ack","payload":{},"type":"ack"})", "error: duplicate field `type` at line 1 column 33"},
      {R"({"payload":{"message_id":"1"},"type":"ack","payload":{}})",
       "error: duplicate field `payload` at line 1 column 52"},
      {R"({"payload":{},"payload":{}})", "error: duplicate field `payload` at line 1 column 23"},
      {R"({})", "error: missing field `type` at line 1 column 2"},
      {R"({"payload":{}})", "error: missing field `type` at line 1 column 14"},
      {R"({"other":1})", "error: missing field `type` at line 1 column 11"},
      {R"({"type":"Ack"})",
       "error: unknown variant `Ack`, expected one of `auth_ack`, `command`, `config_update`, `update`, `ack`, "
       "`error`, `request_log_upload`, `cancel_command`, `tunnel_open`, `tunnel_close`, `tunnel_data`, "
       "`run_script`, `request_inventory`, `request_user_inventory`, `user_action`, `run_checks`, "
       "`checks_payload`, `discovery_scan`, `registry_operation` at line 1 column 13"},
      {R"({"type":5})", "error: expected value at line 1 column 9"},
      {R"({"type":["ack"]})", "error: expected value at line 1 column 9"},
      {R"({"type":{"run_checks":1}})", "error: invalid type: integer `1`, expected unit at line 1 column 23"},
      {R"({"type":{"run_checks":null,"x":1}})", "error: expected value at line 1 column 26"},
      {R"({"type":{}})", "error: expected value at line 1 column 10"},
      {R"(["request_inventory"])",
       "error: invalid length 1, expected adjacently tagged enum ServerMessage at line 1 column 21"},
      {R"([])", "error: invalid length 0, expected adjacently tagged enum ServerMessage at line 1 column 2"},
      {R"(["ack",{},1])", "error: trailing characters at line 1 column 11"},
      {R"(["ack",{},])", "error: trailing comma at line 1 column 11"},
      {R"([3,null])", "error: invalid type: integer `3`, expected variant identifier at line 1 column 2"},
      {R"(["run_checks",{}])",
       "error: invalid type: map, expected unit variant ServerMessage::RunChecks at line 1 column 16"},
      {R"(["ack",[]])",
       "error: invalid type: sequence, expected struct variant ServerMessage::Ack at line 1 column 7"},
      {R"({"type":"ack","payload":[]})",
       "error: invalid type: sequence, expected struct variant ServerMessage::Ack at line 1 column 24"},
      {"null", "error: invalid type: null, expected adjacently tagged enum ServerMessage at line 1 column 4"},
      {R"("ping")",
       "error: invalid type: string \"ping\", expected adjacently tagged enum ServerMessage at line 1 column 6"},
      {"true", "error: invalid type: boolean `true`, expected adjacently tagged enum ServerMessage at line 1 column 4"},
      {"-12", "error: invalid type: integer `-12`, expected adjacently tagged enum ServerMessage at line 1 column 3"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"  \n ", "error: EOF while parsing a value at line 2 column 1"},
      {R"({"type":"run_checks"} x)", "error: trailing characters at line 1 column 23"},
      {"{\"type\":\"run_checks\"}\n\n  {}", "error: trailing characters at line 3 column 3"},
  };
  // The frame is printed on failure to show which case broke.
  for (const auto& c : cases) EXPECT_EQ(read(c.frame), c.expected) << c.frame;
}

TEST(ProtocolEnvelope, SyntaxErrorTexts) {
  const Case cases[] = {
      {R"(["ack")", "EOF while parsing a list at line 1 column 6"},
      {R"({"type":"ack")", "EOF while parsing an object at line 1 column 13"},
      {R"({"type":"ac)", "EOF while parsing a string at line 1 column 11"},
      {R"({"type":)", "EOF while parsing a value at line 1 column 8"},
      {R"({"type" "ack"})", "expected `:` at line 1 column 9"},
      {R"(["ack" null])", "expected `,` or `]` at line 1 column 8"},
      {R"({"type":"ack" "x":1})", "expected `,` or `}` at line 1 column 15"},
      {R"({"type":"ack","payload":nul})", "expected ident at line 1 column 28"},
      {R"({"type":"ack","payload":})", "expected value at line 1 column 25"},
      {R"({"type":"a\x"})", "invalid escape at line 1 column 12"},
      {R"({"type":"\u12g4"})", "invalid escape at line 1 column 14"},
      {R"({"id":01,"type":"run_checks"})", "invalid number at line 1 column 8"},
      {R"({"id":1.,"type":"run_checks"})", "invalid number at line 1 column 9"},
      {R"({"id":-,"type":"run_checks"})", "invalid number at line 1 column 8"},
      {R"({"type":"config_update","payload":1e999})", "number out of range at line 1 column 39"},
      {"{\"type\":\"a\xff\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"type\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"type":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"type":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {R"({"type":"run_checks",})", "trailing comma at line 1 column 22"},
      {R"({"type":"run_checks"}x)", "trailing characters at line 1 column 22"},
      {R"({"type":"\ud800x"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"type":"\ud83d\u00"})", "invalid escape at line 1 column 20"},
      {R"({"type":"\ud83d\ude0)", "EOF while parsing a string at line 1 column 20"},
  };
  // Only the message part of the expected text is listed, and the "error: " prefix is added here.
  for (const auto& c : cases) EXPECT_EQ(read(c.frame), "error: " + c.expected) << c.frame;
}

// Wraps inner in depth pairs of brackets; for example, nested(2, "x") is [[x]].
std::string nested(int depth, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(ProtocolEnvelope, DepthLimitCountsFromTheEnvelope) {
  // The envelope is the first level: 126 arrays inside it reach level 127.
  EXPECT_EQ(read(R"({"type":"config_update","payload":)" + nested(126) + "}").substr(0, 19), "ConfigUpdate(Array ");
  // One more array passes the limit. The prefix {"type":"config_update","payload": is 34
  // characters, and 34 plus 127 brackets gives column 161, the bracket that opens the deepest
  // level.
  EXPECT_EQ(read(R"({"type":"config_update","payload":)" + nested(127) + "}"),
            "error: recursion limit exceeded at line 1 column 161");
  // The same payload held before its tag counts the same way.
  EXPECT_EQ(read(R"({"payload":)" + nested(127) + R"(,"type":"config_update"})"),
            "error: recursion limit exceeded at line 1 column 138");
  // An array envelope's first element must be the tag. A nested array there fails as the wrong
  // type for the identifier rather than on depth.
  EXPECT_EQ(read("[" + nested(127) + "]"), "error: invalid type: sequence, expected variant identifier at line 1 column 1");
  // Values that do not count are skipped at any depth, before and after the
  // tag and inside a record read after its tag.
  const std::string deep = nested(20000, R"({"a":[1,"x",{}]})");
  EXPECT_EQ(read(R"({"x":)" + deep + R"(,"type":"run_checks","y":)" + deep + "}"), "RunChecks");
  // The junk key inside the ack payload is skipped the same way, and message_id after it is still
  // read.
  EXPECT_EQ(read(R"({"type":"ack","payload":{"junk":)" + deep + R"(,"message_id":"m"}})"),
            R"(Ack { message_id: Some("m") })");
  // Skipping still checks the text.
  EXPECT_EQ(read(R"({"x":[[1,]],"type":"run_checks"})"), "error: expected value at line 1 column 10");
  // The frame lacks the object's closing brace, so EOF is reported at its last column, 30.
  EXPECT_EQ(read(R"({"x":[[1]],"type":"run_checks")"), "error: EOF while parsing an object at line 1 column 30");
}

// A record with a field of every scalar kind, read on its own.
struct Scalars {
  std::optional<std::uint8_t> u8;
  std::optional<std::uint16_t> u16;
  std::optional<std::uint32_t> u32;
  std::optional<std::uint64_t> u64;
  std::optional<std::int32_t> i32;
  std::optional<std::int64_t> i64;
  std::optional<double> f64;
  std::optional<std::string> s;
  std::optional<bool> b;
  std::optional<Uuid> id;
  std::optional<std::vector<std::string>> list;
};

// record<T> names the type Scalars, and each opt ties a JSON key to a member. read_json<Scalars>
// reads through this description.
constexpr auto describe(Type<Scalars>) {
  using T = Scalars;
  return record<T>("Scalars", opt("u8", &T::u8), opt("u16", &T::u16), opt("u32", &T::u32), opt("u64", &T::u64),
                   opt("i32", &T::i32), opt("i64", &T::i64), opt("f64", &T::f64), opt("s", &T::s),
                   opt("b", &T::b), opt("id", &T::id), opt("list", &T::list));
}

// Returns "ok", or the error message cut before its last " at line" place, so the cases compare
// only the reason. If no such suffix is found, rfind gives npos and the whole message is kept.
std::string scalar_error(std::string_view text) {
  auto r = read_json<Scalars>(text);
  if (r) return "ok";
  auto msg = r.error().message();
  return msg.substr(0, msg.rfind(" at line"));
}

TEST(ProtocolEnvelope, ScalarForms) {
  // An integer field takes only a whole number that fits its width and sign. A number with a
  // fraction or exponent, -0, or anything past 64-bit range is read as floating point and
  // rejected. For example, 18446744073709551616, one above u64 max, is shown as
  // 1.8446744073709552e19. f64 accepts whole numbers. A UUID must be hyphenated in five groups or
  // be 32 plain hex digits, and a brace with no match fails.
  const Case cases[] = {
      {R"({"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615})", "ok"},
      {R"({"i32":-2147483648,"i64":-9223372036854775808})", "ok"},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8"},
      {R"({"u16":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"u64":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"u64":5.0})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"u64":5e2})", "invalid type: floating point `500.0`, expected u64"},
      {R"({"u64":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"i64":-9223372036854775809})", "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {R"({"i32":-0})", "invalid type: floating point `-0.0`, expected i32"},
      {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"i32":"4"})", "invalid type: string \"4\", expected i32"},
      {R"({"u32":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"u32":[1]})", "invalid type: sequence, expected u32"},
      {R"({"f64":80})", "ok"},
      {R"({"f64":-1})", "ok"},
      {R"({"f64":"1"})", "invalid type: string \"1\", expected f64"},
      {R"({"f64":{}})", "invalid type: map, expected f64"},
      {R"({"s":5})", "invalid type: integer `5`, expected a string"},
      {R"({"s":"a\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00"})", "ok"},
      {R"({"b":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"b":null})", "ok"},
      {R"({"list":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"list":["a",null]})", "invalid type: null, expected a string"},
      {R"({"id":5})", "invalid type: integer `5`, expected a UUID string"},
      {R"({"id":"6f1e3d9a-2b4c-4d5e-8f90-1a2b3c4d5e6"})",
       "UUID parsing failed: invalid group length in group 4: expected 12, found 11"},
      {R"({"id":"not-a-uuid"})",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `n` at 1"},
      {R"({"id":"6f1e3d9a-2b4c4d5e-8f90-1a2b3c4d5e6f"})", "UUID parsing failed: invalid group count: expected 5, found 4"},
      {R"({"id":"{6f1e3d9a-2b4c-4d5e-8f90-1a2b3c4d5e6f"})",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `{` at 1"},
      {R"({"id":"6f1e3d9a2b4c4d5e8f901a2b3c4d5e6g"})",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `g` at 32"},
      {R"({"id":""})", "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(scalar_error(c.frame), c.expected) << c.frame;

  auto s = read_json<Scalars>(R"({"s":"a\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00","f64":80})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s->s, "a\"\\/\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(*s->f64, 80.0);
}

TEST(ProtocolEnvelope, UuidFormsReadAsOneValue) {
  const std::string forms[] = {
      R"("6f1e3d9a2b4c4d5e8f901a2b3c4d5e6f")",
      R"("6F1E3D9A-2B4C-4D5E-8F90-1A2B3C4D5E6F")",
      R"("{6f1e3d9a-2b4c-4d5e-8f90-1a2b3c4d5e6f}")",
      R"("urn:uuid:6f1e3d9a-2b4c-4d5e-8f90-1a2b3c4d5e6f")",
  };
  // Plain, uppercase, braced and urn:uuid: forms all read as the same value. write_json puts it
  // back in lowercase hyphenated form.
  for (const auto& f : forms) {
    auto r = read_json<Scalars>(R"({"id":)" + f + "}");
    ASSERT_TRUE(r.ok()) << f << ": " << r.error().message();
    EXPECT_EQ(write_json(*r->id), R"("6f1e3d9a-2b4c-4d5e-8f90-1a2b3c4d5e6f")") << f;
  }
}

TEST(ProtocolWriter, FloatForms) {
  auto f64 = [](double v) {
    std::string s;
    json::append_f64(s, v);
    return s;
  };
  auto f32 = [](float v) {
    std::string s;
    json::append_f32(s, v);
    return s;
  };
  // The double writer prints a plain decimal, with at least one fractional digit, up to 1e15 and
  // switches to exponent form at 1e16. Below 1 it stays plain down to 0.00001 and uses an exponent
  // from 1e-6. Exponents carry no leading zeros, and every non-finite value becomes null.
  EXPECT_EQ(f64(3.0), "3.0");
  EXPECT_EQ(f64(0.0), "0.0");
  EXPECT_EQ(f64(-0.0), "-0.0");
  EXPECT_EQ(f64(0.1), "0.1");
  EXPECT_EQ(f64(123.456), "123.456");
  EXPECT_EQ(f64(1e15), "1000000000000000.0");
  EXPECT_EQ(f64(1e16), "1e+16");
  EXPECT_EQ(f64(1.5e300), "1.5e+300");
  EXPECT_EQ(f64(0.00001), "0.00001");
  EXPECT_EQ(f64(1e-6), "1e-6");
  EXPECT_EQ(f64(2.5e-7), "2.5e-7");
  EXPECT_EQ(f64(-42.75), "-42.75");
  EXPECT_EQ(f64(std::nan("")), "null");
  EXPECT_EQ(f64(-std::numeric_limits<double>::infinity()), "null");
  // Floats get the shortest digits at float precision, so 0.1f is 0.1 rather than its double
  // expansion. Their plain range ends above 1e12 and below 1e-6.
  EXPECT_EQ(f32(0.1f), "0.1");
  EXPECT_EQ(f32(33.3f), "33.3");
  EXPECT_EQ(f32(1e12f), "1000000000000.0");
  EXPECT_EQ(f32(1e13f), "1e+13");
  EXPECT_EQ(f32(1e-6f), "0.000001");
  EXPECT_EQ(f32(1e-7f), "1e-7");
  EXPECT_EQ(f32(std::numeric_limits<float>::infinity()), "null");
}

// Every written number reads back as the same value, with as few significant
// digits as the standard library's shortest scientific form (its plain form
// writes large whole numbers exactly): over random bit patterns,
// so that the extremes of both exponent ranges are met.
TEST(ProtocolWriter, FloatsAreExactAndShortest) {
  // Counts the significant digits before any exponent. Non-digits and leading zeros are dropped,
  // and trailing zeros are trimmed down to one digit. For example, "1000000000000000.0" and
  // "0.00001" both count 1.
  auto significant = [](std::string_view text) {
    std::string digits;
    for (char c : text.substr(0, text.find_first_of("eE")))
      if (c >= '0' && c <= '9') digits.push_back(c);
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return digits.size();
  };
  // The fixed seed makes every run check the same 200000 patterns.
  std::mt19937_64 random(20261213);
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t bits = random();
    const double d = std::bit_cast<double>(bits);
    // The same random bits give a double and, from their low 32 bits, a float. Zero and non-finite
    // patterns are skipped.
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    if (std::isfinite(d) && d != 0) {
      std::string s;
      json::append_f64(s, d);
      double back = 0;
      ASSERT_EQ(std::from_chars(s.data(), s.data() + s.size(), back).ec, std::errc()) << s;
      ASSERT_EQ(back, d) << s;
      char shortest[64];
      const auto end = std::to_chars(shortest, shortest + sizeof shortest, d, std::chars_format::scientific).ptr;
      // The digit count matches that of to_chars' scientific form, the shortest that reads back.
      // So the written text is exact with no extra digits, even where it is plain rather than
      // scientific.
      ASSERT_EQ(significant(s), significant(std::string_view(shortest, end))) << s;
    }
    if (std::isfinite(f) && f != 0) {
      std::string s;
      json::append_f32(s, f);
      float back = 0;
      ASSERT_EQ(std::from_chars(s.data(), s.data() + s.size(), back).ec, std::errc()) << s;
      ASSERT_EQ(back, f) << s;
      char shortest[64];
      const auto end = std::to_chars(shortest, shortest + sizeof shortest, f, std::chars_format::scientific).ptr;
      ASSERT_EQ(significant(s), significant(std::string_view(shortest, end))) << s;
    }
  }
}

TEST(ProtocolWriter, StringEscapes) {
  std::string s;
  json::append_string(s, "q\" b\\ /\x7f \b\t\n\f\r \x01\x1f \xc3\xa9");
  EXPECT_EQ(s, "\"q\\\" b\\\\ /\x7f \\b\\t\\n\\f\\r \\u0001\\u001f \xc3\xa9\"");
}

TEST(ProtocolWriter, TimestampForms) {
  const std::int64_t noon = 1'700'049'600;  // 2023-11-15T12:00:00Z
  // A fraction is written only when the nanoseconds are non-zero, and it is cut to 3, 6 or 9
  // digits. 250 000 000 ns gives .250, 1000 ns gives .000001, and 123456789 ns keeps all nine
  // digits.
  EXPECT_EQ(Timestamp(noon + 5, 0).to_rfc3339(), "2023-11-15T12:00:05Z");
  EXPECT_EQ(Timestamp(noon + 5, 250'000'000).to_rfc3339(), "2023-11-15T12:00:05.250Z");
  EXPECT_EQ(Timestamp(noon, 120'000'000).to_rfc3339(), "2023-11-15T12:00:00.120Z");
  EXPECT_EQ(Timestamp(noon, 1'000).to_rfc3339(), "2023-11-15T12:00:00.000001Z");
  EXPECT_EQ(Timestamp(noon, 123'456'789).to_rfc3339(), "2023-11-15T12:00:00.123456789Z");
  EXPECT_EQ(Timestamp(0, 0).to_rfc3339(), "1970-01-01T00:00:00Z");
  // Negative seconds count back before the epoch, with the fraction still positive. Years outside
  // the four-digit range get a sign and keep at least four digits.
  EXPECT_EQ(Timestamp(-1, 500'000'000).to_rfc3339(), "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(Timestamp(253'402'300'800, 0).to_rfc3339(), "+10000-01-01T00:00:00Z");
  EXPECT_EQ(Timestamp(-62'198'755'200, 0).to_rfc3339(), "-0001-01-01T00:00:00Z");
  // A leap second: the 59th second with a second's worth of extra nanoseconds.
  EXPECT_EQ(Timestamp(1'483'228'799, 1'500'000'000).to_rfc3339(), "2016-12-31T23:59:60.500Z");
  // Converting from a system_clock time point keeps the sub-second part: 1500 ms becomes 1 second
  // and 500 000 000 ns.
  const auto from_clock = Timestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'500)));
  EXPECT_EQ(from_clock, Timestamp(1, 500'000'000));
}

}  // namespace
}  // namespace kestrum::protocol
