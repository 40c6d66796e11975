// Services installed in the test prefix for real, and the clean-up that
// removes them with their files and settings however a test ends: Wine
// starts every auto-start service again at each later boot of the prefix,
// and the other Wine tests share it.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wine.h"

namespace kestrum::test {

inline constexpr char kMachineEnvironment[] = R"(HKLM\System\CurrentControlSet\Control\Session Manager\Environment)";
inline constexpr char kServicesKey[] = R"(HKLM\System\CurrentControlSet\Services\)";
inline constexpr char kInstallDir[] = R"(C:\Program Files\Kestrum)";
inline constexpr char kInstalledBinary[] = R"(C:\Program Files\Kestrum\kestrum-agent.exe)";
inline constexpr char kDataDir[] = R"(C:\ProgramData\Kestrum)";

// The prefix's wineserver: "-k" ends it with every program of the prefix
// (the registry is written out first), "-p" keeps it alive with no program,
// as services need.
inline void run_wineserver(const std::string& argument) {
  ProcessOptions options;
  options.env["WINEPREFIX"] = wine_prefix().string();
  options.time_limit = std::chrono::seconds(30);
  // The server outlives the call: it must not hold the captured outputs.
  run_process({"sh", "-c", "wineserver " + argument + " </dev/null >/dev/null 2>&1"}, options);
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The values of one service's key, as `reg query` lists them.
inline std::string service_key(const std::string& name) {
  return run_wine_program({"reg", "query", std::string(kServicesKey) + name}).out;
}

// The stored command line: the installed binary quoted, then the argument
// (Windows keeps it as REG_EXPAND_SZ, Wine as REG_SZ).
inline bool has_image_path(const std::string& key, const std::string& argument) {
  const std::string line = "    \"C:\\Program Files\\Kestrum\\kestrum-agent.exe\" " + argument + "\r\n";
  return key.find("ImagePath    REG_SZ" + line) != std::string::npos ||
         key.find("ImagePath    REG_EXPAND_SZ" + line) != std::string::npos;
}

// What the service manager says of a service, as `sc query` shows it.
struct ScQuery {
  bool present = false;
  int state = 0;
  long exit_code = -1;
  std::string text;
};

inline ScQuery sc_query(const std::string& name) {
  ScQuery q;
  const ProcessResult r = run_wine_program({"sc", "query", name});
  q.text = r.out;
  std::smatch m;
  if (r.exit_code != 0 || !std::regex_search(r.out, m, std::regex(R"(STATE\s+:\s+(\d+))"))) return q;
  q.present = true;
  q.state = std::stoi(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(WIN32_EXIT_CODE\s+:\s+(\d+))"))) q.exit_code = std::stol(m[1]);
  return q;
}

// Polls until the service is in the state (1 stopped, 4 running).
inline ScQuery wait_for_state(const std::string& name, int state, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    ScQuery q = sc_query(name);
    if ((q.present && q.state == state) || std::chrono::steady_clock::now() >= end) return q;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// Until the prefix (booted first if need be) has no service or driver that
// is starting or stopping, twice in a row.
inline bool wait_until_no_service_is_starting() {
  const std::string stand_in = (windows_exe().parent_path() / "kestrum-stand-in.exe").string();
  int quiet = 0;
  return wait_until(
      [&] {
        const ProcessResult r = run_wine_program({stand_in, "pending"});
        quiet = r.exit_code == 0 && r.out.empty() ? quiet + 1 : 0;
        return quiet >= 2;
      },
      std::chrono::seconds(30));
}

// The daily log files of the data folder (the services' log) from the
// moment of construction on.
class LogWatch {
 public:
  LogWatch() {
    for (const auto& file : files()) start_[file.filename().string()] = std::filesystem::file_size(file);
  }
  std::string text() const {
    std::string out;
    for (const auto& file : files()) {
      const std::string all = read_text(file);
      const auto at = start_.find(file.filename().string());
      const std::size_t from = at == start_.end() ? 0 : std::min<std::size_t>(at->second, all.size());
      out += all.substr(from);
    }
    return out;
  }
  bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }
  std::size_t count(const std::string& line) const {
    const std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  }
  bool wait_for(const std::string& line, std::chrono::milliseconds limit) const {
    return wait_until([&] { return contains(line); }, limit);
  }

 private:
  static std::vector<std::filesystem::path> files() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(wine_host_path(kDataDir), ec))
      if (entry.path().filename().string().rfind("agent.log.", 0) == 0) out.push_back(entry.path());
    return out;
  }
  std::map<std::string, std::uintmax_t> start_;
};

// Installed services and everything that comes with them, gone again when the
// guard ends, however the test ends: both services stopped and deleted, the
// agent's registry key, the listed folders and files, the machine-wide
// variables; the persistent wineserver the guard started is ended. The
// variables reach every program of the prefix, the services included, from
// the prefix's next boot, which the guard makes at once.
class InstalledServicesGuard {
 public:
  InstalledServicesGuard(std::map<std::string, std::string> machine_env, std::vector<std::string> windows_paths)
      : env_(std::move(machine_env)), paths_(std::move(windows_paths)) {
    run_wineserver("-k");
    remove_everything();
    for (const auto& [name, value] : env_)
      run_wine_program({"reg", "add", kMachineEnvironment, "/v", name, "/t", "REG_SZ", "/d", value, "/f"});
    run_wineserver("-k");
    run_wineserver("-p");
    wait_until_no_service_is_starting();
  }
  ~InstalledServicesGuard() {
    remove_everything();
    run_wineserver("-k");
  }
  InstalledServicesGuard(const InstalledServicesGuard&) = delete;
  InstalledServicesGuard& operator=(const InstalledServicesGuard&) = delete;

 private:
  void remove_everything() {
    for (const char* name : {"KestrumAgent", "KestrumWatchdog"}) {
      if (!sc_query(name).present) continue;
      run_wine_program({"sc", "stop", name});
      wait_for_state(name, 1, std::chrono::seconds(10));
      run_wine_program({"sc", "delete", name});
      // A service that could not be stopped is only marked for deletion; its
      // key must not survive into the next boot.
      run_wine_program({"reg", "delete", std::string(kServicesKey) + name, "/f"});
    }
    run_wine_program({"reg", "delete", R"(HKLM\SOFTWARE\Kestrum)", "/f"});
    for (const auto& [name, value] : env_) run_wine_program({"reg", "delete", kMachineEnvironment, "/v", name, "/f"});
    std::error_code ec;
    for (const std::string& path : paths_) std::filesystem::remove_all(wine_host_path(path), ec);
  }

  std::map<std::string, std::string> env_;
  std::vector<std::string> paths_;
};

}  // namespace kestrum::test
