// The registry facility: how values are encoded and decoded (shared with
// Windows), and the file-backed stand-in.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "session/identity_fixtures.h"

namespace kestrum::platform::registry {
namespace {

using test::ScratchDir;

// Every unit of the literal but its final NUL.
template <std::size_t N>
std::string utf16(const char16_t (&s)[N]) {
  std::string out;
  // N counts the literal's final NUL, which i + 1 < N leaves out, while NULs written inside the
  // literal are kept. Each unit is written low byte first, as UTF-16LE.
  for (std::size_t i = 0; i + 1 < N; ++i) {
    const char16_t c = s[i];
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

TEST(RegistryValue, TextOfEachType) {
  struct Case {
    const char* name;
    RawValue raw;
    std::optional<std::string> text;
  };
  // Trailing NULs are cut, but an inner NUL is kept. A multi-string's parts are joined with
  // newlines, and an odd final byte is dropped. An unpaired surrogate becomes the replacement,
  // while a pair becomes one four-byte UTF-8 sequence. DWORD and binary values have no text.
  const Case cases[] = {
      {"sz with trailing NULs", {kRegSz, utf16(u"abc\0\0")}, "abc"},
      {"sz keeps inner NUL", {kRegSz, utf16(u"a\0b\0")}, std::string("a\0b", 3)},
      {"expand sz", {kRegExpandSz, utf16(u"%TEMP%\\x\0")}, "%TEMP%\\x"},
      {"multi sz", {kRegMultiSz, utf16(u"one\0two\0\0")}, "one\ntwo"},
      {"empty multi sz", {kRegMultiSz, ""}, ""},
      {"odd last byte", {kRegSz, utf16(u"ab") + "x"}, "ab"},
      {"unpaired surrogate", {kRegSz, utf16(u"a\xD800z")}, "a\xEF\xBF\xBDz"},
      {"surrogate pair", {kRegSz, utf16(u"\xD83D\xDE00")}, "\xF0\x9F\x98\x80"},
      {"blanks kept", {kRegSz, utf16(u" site \0")}, " site "},
      {"dword is no text", dword_value(7), std::nullopt},
      {"binary is no text", {kRegBinary, "abc"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(value_text(c.raw), c.text) << c.name;
}

TEST(RegistryValue, StringValueIsUtf16WithOneNul) {
  // A string value is the UTF-16LE form of the UTF-8 input plus one NUL unit (two zero bytes), so
  // the empty string becomes the terminator alone.
  EXPECT_EQ(string_value("K\xC3\xA9y"), (RawValue{kRegSz, utf16(u"K\u00E9y") + std::string(2, '\0')}));
  EXPECT_EQ(string_value(""), (RawValue{kRegSz, std::string(2, '\0')}));
  EXPECT_EQ(value_text(string_value("\xF0\x9F\x98\x80 x")), "\xF0\x9F\x98\x80 x");
  // A DWORD is stored low byte first, so 0x01020304 becomes the bytes 04 03 02 01.
  EXPECT_EQ(dword_value(0x01020304).data, std::string("\x04\x03\x02\x01", 4));
}

TEST(RegistryStandIn, CreateWriteReadAndEnumerate) {
  ScratchDir dir;
  const Registry registry(dir.path() / "reg");
  Key key;
  Disposition disposition{};
  // These calls return an error code that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(registry.create_key(Hive::LocalMachine, "SOFTWARE\\Kestrum", kKeyAllAccess, std::nullopt, key,
                                   disposition));
  EXPECT_EQ(disposition, Disposition::CreatedNew);
  ASSERT_FALSE(key.set_value("SiteId", string_value("site/1")));
  // The empty name is the key's default value.
  ASSERT_FALSE(key.set_value("", dword_value(5)));
  ASSERT_FALSE(key.set_value("SiteId", string_value("site/2")));  // replaced whole

  Key again;
  ASSERT_FALSE(registry.create_key(Hive::LocalMachine, "SOFTWARE\\Kestrum", kKeyAllAccess, std::nullopt, again,
                                   disposition));
  // Creating a key that already exists opens it and reports OpenedExisting.
  EXPECT_EQ(disposition, Disposition::OpenedExisting);

  Key read;
  ASSERT_FALSE(registry.open_key(Hive::LocalMachine, "SOFTWARE\\Kestrum", kKeyRead, read));
  RawValue value;
  ASSERT_FALSE(read.query_value("SiteId", value));
  EXPECT_EQ(value_text(value), "site/2");
  ASSERT_FALSE(read.query_value("", value));
  EXPECT_EQ(value, dword_value(5));
  // Querying a missing value returns an error.
  EXPECT_TRUE(read.query_value("Missing", value));
  // A key opened for reading cannot be written through.
  EXPECT_TRUE(read.set_value("AgentKey", string_value("k")));

  std::vector<std::string> names;
  std::optional<std::string> name;
  std::uint32_t i = 0;
  std::error_code ec;
  while (!(ec = read.value_at(i++, name, value))) names.push_back(name.value_or("?"));
  // Enumeration runs until an error, and that error must be the no-more-items one, not a real
  // failure.
  EXPECT_TRUE(is_no_more_items(ec)) << ec.message();
  // The default value is listed before SiteId, and the replaced SiteId appears only once.
  EXPECT_EQ(names, (std::vector<std::string>{"", "SiteId"}));

  Key software;
  ASSERT_FALSE(registry.open_key(Hive::LocalMachine, "SOFTWARE", kKeyRead, software));
  ASSERT_FALSE(software.subkey_at(0, name));
  EXPECT_EQ(name, "Kestrum");
  EXPECT_TRUE(is_no_more_items(software.subkey_at(1, name)));

  // Another hive is another tree; an empty hive's root still opens.
  Key other;
  EXPECT_TRUE(registry.open_key(Hive::CurrentUser, "SOFTWARE\\Kestrum", kKeyRead, other));
  // An empty path names the hive's root, which opens even though nothing was written under Users.
  EXPECT_FALSE(registry.open_key(Hive::Users, "", kKeyRead, other));
}

TEST(RegistryStandIn, OnlyTheAgentsUserCanReadIt) {
  ScratchDir dir;
  const Registry registry(dir.path() / "reg");
  Key key;
  Disposition disposition{};
  ASSERT_FALSE(registry.create_key(Hive::LocalMachine, "SOFTWARE\\Kestrum", kKeyAllAccess, std::nullopt, key,
                                   disposition));
  ASSERT_FALSE(key.set_value("AgentKey", string_value("secret")));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Each key is a folder under the hive's name, and each value is a file named = followed by the
  // value name. The store folder has owner-only mode 0700 and the value file 0600.
  ASSERT_EQ(::stat((dir.path() / "reg" / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / "Kestrum" / "=AgentKey").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kestrum::platform::registry
