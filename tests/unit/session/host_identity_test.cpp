// The operating-system version text sent at enrollment and authentication.
#include "session/host_identity.h"

#include <gtest/gtest.h>

#include "session/identity_fixtures.h"

namespace kestrum {
namespace {

namespace reg = platform::registry;

// Each case writes only the values it lists into the CurrentVersion key and checks the text built
// from them. A build of 22000 or more turns a major of 10 into 11. A build that does not parse as
// a whole number keeps the major, as "22631.a" keeps 10. A missing build leaves the parentheses
// empty. A major that is not a DWORD reads as 0.
TEST(OsVersionText, FromTheCurrentVersionKey) {
  struct Case {
    const char* name;
    std::optional<reg::RawValue> build;
    std::optional<reg::RawValue> major;
    std::string text;
  };
  const Case cases[] = {
      {"Windows 10", reg::string_value("19045"), reg::dword_value(10), "10 (19045)"},
      {"Windows 11 by its build", reg::string_value("22000"), reg::dword_value(10), "11 (22000)"},
      {"build below 22000 keeps the major", reg::string_value("21999"), reg::dword_value(10), "10 (21999)"},
      {"build that is no number", reg::string_value("22631.a"), reg::dword_value(10), "10 (22631.a)"},
      {"no build", std::nullopt, reg::dword_value(6), "6 ()"},
      {"major of the wrong type", reg::string_value("9200"), reg::string_value("6"), "0 (9200)"},
      {"nothing readable", std::nullopt, std::nullopt, "0 ()"},
  };
  for (const Case& c : cases) {
    // A fresh folder per case, so no value from an earlier case is left in the registry.
    test::ScratchDir dir;
    const reg::Registry registry(dir.path());
    reg::Key key;
    reg::Disposition d{};
    // A false result means success, as all the asserts here expect.
    ASSERT_FALSE(registry.create_key(reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                     reg::kKeyAllAccess, std::nullopt, key, d));
    if (c.build) ASSERT_FALSE(key.set_value("CurrentBuildNumber", *c.build));
    if (c.major) ASSERT_FALSE(key.set_value("CurrentMajorVersionNumber", *c.major));
    EXPECT_EQ(os_version_text(registry), c.text) << c.name;
  }
  test::ScratchDir empty;
  // A registry with no key at all gives the same text as a key that holds nothing.
  EXPECT_EQ(os_version_text(reg::Registry(empty.path())), "0 ()");
}

}  // namespace
}  // namespace kestrum
