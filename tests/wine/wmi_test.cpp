// WMI for real under Wine: kestrum-wmi-query.exe runs one query through the
// agent's WMI facility (COM, the blocking pool) and prints the rows with the
// kind of each value.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "wine.h"

namespace kestrum::test {
namespace {

// The query program sits next to the main Windows binary; SetUp below skips every test when it is
// not there.
std::filesystem::path query_exe() { return windows_exe().parent_path() / "kestrum-wmi-query.exe"; }

// The output with Windows line ends made plain.
ProcessResult run_query(const std::string& name_space, const std::string& wql) {
  ProcessResult r = run_wine_program({query_exe().string(), name_space, wql});
  // Only carriage returns are dropped, so each pattern below can match plain "\n" line ends and
  // the "$" anchor at the very end of the output.
  std::erase(r.out, '\r');
  return r;
}

// The first match's group 1 in the output, or "".
std::string captured(const std::string& out, const std::string& pattern) {
  std::smatch m;
  // An empty string means no match here, so callers check for a match with EXPECT_NE against ""
  // and give each pattern a group that cannot match empty.
  return std::regex_search(out, m, std::regex(pattern)) ? m[1].str() : "";
}

class WineWmi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp means the test body never runs, so a build without the query program
    // reports skipped tests, not failures.
    if (!std::filesystem::exists(query_exe())) GTEST_SKIP() << "no " << query_exe();
  }
};

TEST_F(WineWmi, ComputerSystemGivesItsValuesInTheQueriedOrder) {
  const ProcessResult r = run_query(R"(root\cimv2)",
                                    "SELECT TotalPhysicalMemory, Model, NumberOfLogicalProcessors, Manufacturer "
                                    "FROM Win32_ComputerSystem");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // With "^" and "$" anchoring the whole output, this passes only for exactly one row whose four
  // values come in the order the SELECT names them, followed by the count.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("^row 1\n"
                                                  "  TotalPhysicalMemory: uint [1-9][0-9]*\n"
                                                  "  Model: text \"[^\"]+\"\n"
                                                  "  NumberOfLogicalProcessors: uint [1-9][0-9]*\n"
                                                  "  Manufacturer: text \"[^\"]+\"\n"
                                                  "rows: 1\n$")))
      << r.out;
}

TEST_F(WineWmi, ProcessorRowsHoldEveryProperty) {
  // A namespace written with a forward slash is expected to work the same as one written with a
  // backslash.
  const ProcessResult r = run_query("root/cimv2", "SELECT * FROM Win32_Processor");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(captured(r.out, "rows: ([1-9][0-9]*)\n"), "") << r.out;
  EXPECT_NE(captured(r.out, "  Name: text \"([^\"]+)\""), "") << r.out;
  EXPECT_NE(captured(r.out, "  NumberOfCores: uint ([1-9][0-9]*)"), "") << r.out;
  EXPECT_NE(captured(r.out, "  MaxClockSpeed: uint ([1-9][0-9]*)"), "") << r.out;
}

// Each kind WMI hands over as it arrives: 64-bit integers and dates as text,
// unsigned integers in signed types, 16-bit array elements in 32-bit arrays.
TEST_F(WineWmi, ValuesArriveAsTheirCimTypes) {
  const ProcessResult os = run_query(
      R"(root\cimv2)", "SELECT FreeVirtualMemory, LastBootUpTime, Primary, CurrentTimeZone, CSDVersion, OSLanguage "
                       "FROM Win32_OperatingSystem");
  ASSERT_EQ(os.exit_code, 0) << os.out << os.err;
  EXPECT_NE(captured(os.out, "  FreeVirtualMemory: uint ([1-9][0-9]*)\n"), "") << os.out;
  EXPECT_NE(captured(os.out, R"(  LastBootUpTime: date ([0-9]{14}\.[0-9]{6}[+-][0-9]+)\n)"), "") << os.out;
  // The group wraps the whole line, so the capture is non-empty exactly when the line is present.
  EXPECT_NE(captured(os.out, "  (Primary: bool true)\n"), "") << os.out;
  EXPECT_NE(captured(os.out, "  CurrentTimeZone: int (-?[0-9]+)\n"), "") << os.out;
  EXPECT_NE(captured(os.out, "  (CSDVersion: null)\n"), "") << os.out;
  EXPECT_NE(captured(os.out, "  OSLanguage: uint ([0-9]+)\n"), "") << os.out;

  const ProcessResult enclosure = run_query(R"(root\cimv2)", "SELECT ChassisTypes FROM Win32_SystemEnclosure");
  ASSERT_EQ(enclosure.exit_code, 0) << enclosure.out << enclosure.err;
  // The single element must print as uint, with at most five digits, which is enough for any
  // 16-bit value.
  EXPECT_NE(captured(enclosure.out, R"(  ChassisTypes: array \[uint ([0-9]{1,5})\]\n)"), "") << enclosure.out;
}

TEST_F(WineWmi, UnknownClassGivesNoRows) {
  const ProcessResult r = run_query(R"(root\cimv2)", "SELECT * FROM Win32_NoSuchClass");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // A class that does not exist is a success with no rows: the output is only the count line.
  EXPECT_EQ(r.out, "rows: 0\n");
}

TEST_F(WineWmi, UnknownNamespaceIsAnErrorNamingIt) {
  const ProcessResult r = run_query(R"(root\NoSuchNamespace)", "SELECT * FROM Win32_Processor");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(R"(error: WMI query in namespace root\NoSuchNamespace failed)"), std::string::npos) << r.out;
  // The message must also carry the failure code in parentheses, after the namespace text checked
  // above.
  EXPECT_NE(r.out.find("(0x8004100E)"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kestrum::test
