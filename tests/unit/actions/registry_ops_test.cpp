// Registry queries: path parsing, display paths, value texts, the bounded
// walk, and whole operations on the file-backed stand-in.
#include "actions/registry_ops.h"

#include <filesystem>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace kestrum::registry_ops {
namespace {

namespace reg = platform::registry;

template <std::size_t N>
std::string utf16(const char16_t (&s)[N]) {
  std::string out;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    out += static_cast<char>(s[i] & 0xFF);
    out += static_cast<char>(s[i] >> 8);
  }
  return out;
}

std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int x : b) out += static_cast<char>(x);
  return out;
}

TEST(RegistryPath, HiveNamesInAnyCaseAndUnknownHives) {
  struct Case {
    std::string path;
    std::optional<reg::Hive> hive;
    std::string subkey_or_error;
  };
  const Case cases[] = {
      {"HKLM", reg::Hive::LocalMachine, ""},
      {"hklm\\software", reg::Hive::LocalMachine, "software"},
      {"Hkey_Local_Machine\\A\\B", reg::Hive::LocalMachine, "A\\B"},
      {"HKEY_LOCAL_MACHINE\\", reg::Hive::LocalMachine, ""},
      {"HKCU\\x", reg::Hive::CurrentUser, "x"},
      {"hkcr", reg::Hive::ClassesRoot, ""},
      {"HKU", reg::Hive::Users, ""},
      {"hkey_current_config", reg::Hive::CurrentConfig, ""},
      // Full upper-case mapping: the ligature fi, dotless i and long s.
      {"HKEY_CURRENT_CON\xEF\xAC\x81G", reg::Hive::CurrentConfig, ""},
      {"hkey_local_mach\xC4\xB1ne", reg::Hive::LocalMachine, ""},
      {"hkey_user\xC5\xBF", reg::Hive::Users, ""},
      {"HKPD\\x", std::nullopt, "Unknown hive: HKPD"},
      {" HKLM\\SOFTWARE", std::nullopt, "Unknown hive:  HKLM"},
      {"HKLM \\SOFTWARE", std::nullopt, "Unknown hive: HKLM "},
      {"", std::nullopt, "Unknown hive: "},
      {"HKLM/SOFTWARE", std::nullopt, "Unknown hive: HKLM/SOFTWARE"},
      {"HKEY_KELVIN", std::nullopt, "Unknown hive: HKEY_KELVIN"},
  };
  for (const Case& c : cases) {
    Result<RegistryPath> parsed = parse_registry_path(c.path);
    if (c.hive) {
      ASSERT_TRUE(parsed.ok()) << c.path;
      EXPECT_EQ(parsed->hive, *c.hive) << c.path;
      EXPECT_EQ(parsed->subkey, c.subkey_or_error) << c.path;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.path;
      EXPECT_EQ(parsed.error().message(), c.subkey_or_error);
    }
  }
}

TEST(RegistryPath, DisplayPaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE", "HKLM\\SOFTWARE"},
      {"hkey_current_user\\Software", "HKCU\\Software"},
      {"HKEY_LOCAL_MACHINE\\", "HKLM\\"},
      {"HKEY_USERS\\S-1-5-18", "HKU\\S-1-5-18"},
      {"Hkey_Classes_Root\\.txt", "HKCR\\.txt"},
      {"HKEY_CURRENT_CONFIG\\System", "HKCC\\System"},
      {"hklm\\software", "hklm\\software"},
      {"HKLM\\SOFTWARE", "HKLM\\SOFTWARE"},
      {"HKEY_LOCAL_MACHINE", "HKEY_LOCAL_MACHINE"},
      {"HKEY_LOCAL_MACHINEX\\a", "HKEY_LOCAL_MACHINEX\\a"},
  };
  for (const auto& [path, shown] : cases) EXPECT_EQ(display_path(path), shown) << path;
}

TEST(RegistryValueDisplay, EveryType) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>(i);
  std::string hundred_hex;
  for (int i = 0; i < 100; ++i) hundred_hex += fmt::format("{}{:02X}", i ? " " : "", i);
  struct Case {
    const char* name;
    reg::RawValue raw;
    std::string type;
    std::string text;
  };
  const Case cases[] = {
      {"none hides data", {0, "abc"}, "REG_NONE", ""},
      {"sz trailing NULs", {1, utf16(u"abc\0\0")}, "REG_SZ", "abc"},
      {"sz inner NUL kept", {1, utf16(u"a\0b")}, "REG_SZ", std::string("a\0b", 3)},
      {"sz odd byte", {1, utf16(u"ab") + "x"}, "REG_SZ", "ab"},
      {"sz bad surrogate", {1, utf16(u"a\xDC00")}, "REG_SZ", "a\xEF\xBF\xBD"},
      {"expand sz not expanded", {2, utf16(u"%TEMP%\0")}, "REG_EXPAND_SZ", "%TEMP%"},
      {"binary", {3, bytes({0, 31, 160})}, "REG_BINARY", "00 1F A0"},
      {"binary empty", {3, ""}, "REG_BINARY", ""},
      {"binary 100 bytes whole", {3, hundred}, "REG_BINARY", hundred_hex},
      {"dword 42", reg::dword_value(42), "REG_DWORD", "0x0000002A (42)"},
      {"dword max", reg::dword_value(0xFFFFFFFF), "REG_DWORD", "0xFFFFFFFF (4294967295)"},
      {"dword 2 bytes", {4, bytes({1, 2})}, "REG_DWORD", "(invalid)"},
      {"dword 8 bytes", {4, bytes({1, 0, 0, 0, 9, 9, 9, 9})}, "REG_DWORD", "0x00000001 (1)"},
      {"multi sz", {7, utf16(u"one\0two\0\0")}, "REG_MULTI_SZ", "one | two"},
      {"multi sz empty pieces", {7, utf16(u"\0one\0\0two")}, "REG_MULTI_SZ", "one | two"},
      {"multi sz empty", {7, ""}, "REG_MULTI_SZ", ""},
      {"qword", {11, bytes({0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01})}, "REG_QWORD",
       "0x0123456789ABCDEF (81985529216486895)"},
      {"qword max", {11, std::string(8, '\xFF')}, "REG_QWORD", "0xFFFFFFFFFFFFFFFF (18446744073709551615)"},
      {"qword short", {11, bytes({1, 2, 3, 4})}, "REG_QWORD", "(invalid)"},
      {"big endian dword", {5, bytes({0, 0, 0, 42})}, "REG_UNKNOWN(5)", "00 00 00 2A"},
      {"link", {6, ""}, "REG_UNKNOWN(6)", ""},
      {"resource list first 32 bytes", {8, hundred}, "REG_UNKNOWN(8)", hundred_hex.substr(0, 32 * 3 - 1)},
      {"resource requirements", {10, bytes({0xAB})}, "REG_UNKNOWN(10)", "AB"},
  };
  for (const Case& c : cases) {
    const auto [type, text] = format_registry_value(c.raw);
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
  EXPECT_EQ(hundred_hex.size(), 299u);
}

TEST(RegistryWalk, EndsAtNoMoreItemsKeyDeletedOrTooManyFailuresInARow) {
  const std::error_code end = [] {
    test::TempDir dir;
    reg::Registry registry(dir.path());
    reg::Key key;
    reg::Disposition d;
    EXPECT_FALSE(registry.create_key(reg::Hive::Users, "Empty", reg::kKeyRead, std::nullopt, key, d));
    std::optional<std::string> name;
    return key.subkey_at(0, name);
  }();
  ASSERT_TRUE(reg::is_no_more_items(end));
  const std::error_code other{5, std::system_category()};

  struct Case {
    const char* name;
    std::function<std::error_code(std::uint32_t)> at;
    std::uint32_t calls;
    std::uint32_t failures;
  };
  const Case cases[] = {
      {"three entries", [&](std::uint32_t i) { return i < 3 ? std::error_code{} : end; }, 4, 0},
      {"failures passed over", [&](std::uint32_t i) { return i >= 5 ? end : (i % 2 ? other : std::error_code{}); }, 6, 2},
      {"failing for ever", [&](std::uint32_t) { return other; }, kMaxFailuresInARow, kMaxFailuresInARow},
      // A success between failures starts the count again.
      {"success resets the count",
       [&](std::uint32_t i) { return i == 500 ? std::error_code{} : (i > 1500 ? end : other); }, 1501, 1500},
  };
  for (const Case& c : cases) {
    std::uint32_t calls = 0;
    std::uint32_t failures = 0;
    walk_entries(
        [&](std::uint32_t i) {
          ++calls;
          return c.at(i);
        },
        [&](const std::error_code&) { ++failures; });
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(failures, c.failures) << c.name;
  }
}

class RegistryOperation : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::Key key;
    reg::Disposition d;
    ASSERT_FALSE(registry.create_key(reg::Hive::LocalMachine, "SOFTWARE\\Kestrum Test\\Alpha", 0xF003F,
                                     std::nullopt, key, d));
    ASSERT_FALSE(registry.create_key(reg::Hive::LocalMachine, "SOFTWARE\\Kestrum Test\\Beta", 0xF003F,
                                     std::nullopt, key, d));
    ASSERT_FALSE(registry.create_key(reg::Hive::LocalMachine, "SOFTWARE\\Kestrum Test", 0xF003F, std::nullopt,
                                     key, d));
    ASSERT_FALSE(key.set_value("", reg::string_value("default text")));
    ASSERT_FALSE(key.set_value("Answer", reg::dword_value(42)));
    ASSERT_FALSE(key.set_value("Odd", {99, "xyz"}));
    ASSERT_FALSE(key.set_value("Tags", {7, utf16(u"a\0b\0\0")}));
  }

  protocol::RegistryResultPayload run(std::string_view op, std::string_view path,
                                      std::optional<std::string> value = std::nullopt) {
    return registry_operation(registry, id, op, path, value);
  }

  test::TempDir dir;
  reg::Registry registry{dir.path()};
  protocol::Uuid id = protocol::Uuid::parse("11111111-2222-4333-8444-555555555555").value();
};

TEST_F(RegistryOperation, EnumeratesKeysUnderTheDisplayPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrum Test", "HKLM\\SOFTWARE\\Kestrum Test"},
      {"hklm\\SOFTWARE\\Kestrum Test", "hklm\\SOFTWARE\\Kestrum Test"},
  };
  for (const auto& [path, shown] : cases) {
    const auto result = run("enumerate_keys", path);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.operation_id, id);
    ASSERT_TRUE(result.keys);
    EXPECT_FALSE(result.values || result.value || result.error);
    const std::vector<protocol::RegistryKeyEntry> expected{{"Alpha", shown + "\\Alpha"}, {"Beta", shown + "\\Beta"}};
    EXPECT_EQ(*result.keys, expected) << path;
  }
  const auto root = run("enumerate_keys", "HKEY_LOCAL_MACHINE\\");
  ASSERT_TRUE(root.keys);
  ASSERT_EQ(root.keys->size(), 1u);
  EXPECT_EQ((*root.keys)[0].path, "HKLM\\\\SOFTWARE");
  const auto empty = run("enumerate_keys", "HKLM\\SOFTWARE\\Kestrum Test\\Alpha");
  ASSERT_TRUE(empty.keys);
  EXPECT_TRUE(empty.keys->empty());
}

TEST_F(RegistryOperation, EnumeratesValuesLeavingOutUnknownTypes) {
  const auto result = run("enumerate_values", "HKLM\\SOFTWARE\\Kestrum Test");
  EXPECT_TRUE(result.success);
  ASSERT_TRUE(result.values);
  EXPECT_FALSE(result.keys || result.value || result.error);
  const std::vector<protocol::RegistryValueEntry> expected{
      {"", "REG_SZ", "default text"}, {"Answer", "REG_DWORD", "0x0000002A (42)"}, {"Tags", "REG_MULTI_SZ", "a | b"}};
  EXPECT_EQ(*result.values, expected);
}

TEST_F(RegistryOperation, ReadsOneValueOrSaysWhyNot) {
  const auto def = run("read_value", "HKLM\\SOFTWARE\\Kestrum Test");
  ASSERT_TRUE(def.value);
  EXPECT_EQ(*def.value, (protocol::RegistryValueEntry{"", "REG_SZ", "default text"}));
  const auto answer = run("read_value", "HKLM\\SOFTWARE\\Kestrum Test", "Answer");
  ASSERT_TRUE(answer.value);
  EXPECT_EQ(answer.value->data_text, "0x0000002A (42)");
  EXPECT_FALSE(answer.keys || answer.values || answer.error);

  struct Failure {
    std::string op;
    std::string path;
    std::optional<std::string> value;
    std::string prefix;
    std::string suffix;
  };
  const Failure failures[] = {
      {"Enumerate_Keys", "HKLM", {}, "Unknown operation type: Enumerate_Keys", ""},
      {"read_value", "HKPD\\x", {}, "Unknown hive: HKPD", ""},
      {"enumerate_keys", "HKLM\\SOFTWARE\\Missing", {}, "Failed to open key 'HKLM\\SOFTWARE\\Missing': ", "(os error 2)"},
      {"read_value", "HKLM\\SOFTWARE\\Kestrum Test", "Nope", "Failed to read value 'Nope' at 'HKLM\\SOFTWARE\\Kestrum Test': ",
       "(os error 2)"},
      {"read_value", "HKLM\\SOFTWARE\\Kestrum Test", "Odd", "Failed to read value 'Odd' at 'HKLM\\SOFTWARE\\Kestrum Test': ",
       "(os error 222)"},
  };
  for (const Failure& f : failures) {
    const auto result = run(f.op, f.path, f.value);
    EXPECT_FALSE(result.success) << f.prefix;
    EXPECT_FALSE(result.keys || result.values || result.value) << f.prefix;
    ASSERT_TRUE(result.error) << f.prefix;
    EXPECT_TRUE(result.error->starts_with(f.prefix)) << *result.error;
    EXPECT_TRUE(result.error->ends_with(f.suffix)) << *result.error;
  }
}

TEST_F(RegistryOperation, WalkOfADeletedKeyEnds) {
  reg::Key key;
  ASSERT_FALSE(registry.open_key(reg::Hive::LocalMachine, "SOFTWARE\\Kestrum Test", reg::kKeyRead, key));
  std::filesystem::remove_all(dir.path() / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / "Kestrum%20Test");
  std::uint32_t failures = 0;
  walk_entries(
      [&](std::uint32_t i) {
        std::optional<std::string> name;
        return key.subkey_at(i, name);
      },
      [&](const std::error_code& ec) {
        EXPECT_TRUE(reg::is_key_deleted(ec));
        ++failures;
      });
  EXPECT_EQ(failures, 1u);
}

}  // namespace
}  // namespace kestrum::registry_ops
