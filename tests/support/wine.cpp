/*
 * Builds command lines and options for running programs under Wine in the test prefix, then passes
 * them to run_process or BackgroundProcess. Each run gets WINEPREFIX pointing at the prefix,
 * Wine's debug output turned off and two DLL overrides, all laid over the caller's environment.
 * trust_in_wine adds a CA to the prefix's registry through reg add. wine_host_path maps a Windows
 * path back into the prefix's drive_c folder.
 */
#include "wine.h"

#include <memory>

namespace kestrum::test {

namespace {

ProcessOptions to_process_options(const WineOptions& options) {
  ProcessOptions p;
  p.env = options.env;
  // These three are set after the caller's entries are copied, so they win over any entry of the
  // same name.
  p.env["WINEPREFIX"] = wine_prefix().string();
  p.env["WINEDEBUG"] = "-all";
  // The empty value after "=" disables both listed DLLs.
  p.env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
  p.time_limit = options.time_limit;
  p.stdin_text = options.stdin_text;
  p.working_dir = options.working_dir;
  return p;
}

std::vector<std::string> with_exe(const std::vector<std::string>& args) {
  // The executable's Linux path goes first, then the caller's arguments unchanged.
  std::vector<std::string> argv{"wine", windows_exe().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

// KESTRUM_WINE_PREFIX is a compile-time macro holding the prefix path.
std::filesystem::path wine_prefix() { return KESTRUM_WINE_PREFIX; }
// The loopback build beside it: the same agent, whose public-address lookups
// reach no service outside the machine.
std::filesystem::path windows_exe() {
  return std::filesystem::path(KESTRUM_WINDOWS_EXE).parent_path() / "kestrum-agent-loopback.exe";
}

ProcessResult run_in_wine(const std::vector<std::string>& args, const WineOptions& options) {
  return run_process(with_exe(args), to_process_options(options));
}

ProcessResult run_wine_program(const std::vector<std::string>& argv, const WineOptions& options) {
  std::vector<std::string> full{"wine"};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_process(full, to_process_options(options));
}

std::unique_ptr<BackgroundProcess> start_in_wine(const std::vector<std::string>& args,
                                                 const WineOptions& options) {
  return std::make_unique<BackgroundProcess>(with_exe(args), to_process_options(options));
}

std::unique_ptr<BackgroundProcess> start_wine_program(const std::vector<std::string>& argv,
                                                      const WineOptions& options) {
  std::vector<std::string> full{"wine"};
  full.insert(full.end(), argv.begin(), argv.end());
  return std::make_unique<BackgroundProcess>(full, to_process_options(options));
}

ProcessResult trust_in_wine(const TestCa& ca, std::string_view store) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  // Each blob byte becomes two upper-case hex digits, the form reg add takes for REG_BINARY data.
  for (unsigned char c : windows_certificate_blob(ca)) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  // /f overwrites an existing Blob value without asking.
  return run_wine_program({"reg", "add",
                           R"(HKLM\SOFTWARE\Microsoft\SystemCertificates\)" + std::string(store) +
                               "\\Certificates\\" + ca.sha1_hex,
                           "/v", "Blob", "/t", "REG_BINARY", "/d", hex, "/f"});
}

std::filesystem::path wine_host_path(std::string_view windows_path) {
  std::string rest(windows_path);
  // Any drive letter is dropped and everything maps under drive_c: "C:\x\y" becomes "\x\y", then
  // "/x/y", then "x/y", and finally prefix/drive_c/x/y.
  if (rest.size() >= 2 && rest[1] == ':') rest = rest.substr(2);
  for (char& c : rest)
    if (c == '\\') c = '/';
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return wine_prefix() / "drive_c" / rest;
}

}  // namespace kestrum::test
