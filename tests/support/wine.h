// Runs the Windows build under Wine in the test suite's private prefix
// (made once per build by tests/wine/make-prefix).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "subprocess.h"
#include "test_ca.h"

namespace kestrum::test {

struct WineOptions {
  std::chrono::milliseconds time_limit{60'000};
  std::map<std::string, std::string> env;  // Windows environment of the program
  std::string stdin_text;
  std::string working_dir;  // a Linux path; the program starts in its Windows form
};

// The prefix folder on the Linux side.
std::filesystem::path wine_prefix();
// The Windows build under test (its loopback build, kestrum-agent-loopback.exe).
std::filesystem::path windows_exe();

// The agent with these arguments.
ProcessResult run_in_wine(const std::vector<std::string>& args, const WineOptions& options = {});
// Any program of the prefix (reg, sc, cmd...) or a Linux path to a .exe.
ProcessResult run_wine_program(const std::vector<std::string>& argv, const WineOptions& options = {});
// kestrum-agent.exe in the background, for modes that serve until stopped.
std::unique_ptr<BackgroundProcess> start_in_wine(const std::vector<std::string>& args,
                                                 const WineOptions& options = {});

// Any program (a Linux path to a .exe) in the background.
std::unique_ptr<BackgroundProcess> start_wine_program(const std::vector<std::string>& argv,
                                                      const WineOptions& options = {});

// Makes the CA a trusted root of the prefix's machine store, where Windows
// keeps it: HKLM\...\SystemCertificates\ROOT\Certificates\<SHA-1>, value Blob.
// Another store name files it there instead (e.g. "Disallowed").
ProcessResult trust_in_wine(const TestCa& ca, std::string_view store = "ROOT");

// The Linux path of a Windows path inside the prefix ("C:\\x\\y" -> drive_c/x/y).
std::filesystem::path wine_host_path(std::string_view windows_path);

}  // namespace kestrum::test
