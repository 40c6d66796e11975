// Programs of the names that the remote actions run (cmd, powershell.exe,
// python, claude, ...) as shell scripts in a private folder first on PATH, or
// in the folder of the system's own tools (KESTRUM_TEST_SYSTEM_TOOLS), with a
// private temporary folder as TMPDIR. Each script records how it was called
// and then does what its test wrote into it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace kestrum::test {

inline std::string read_text_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class StandIns {
 public:
  StandIns()
      : bin_("kestrum-stand-ins"),
        system_("kestrum-system-tools"),
        tmp_("kestrum-tmp"),
        path_("PATH", bin_.path().string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "")),
        system_tools_("KESTRUM_TEST_SYSTEM_TOOLS", system_.path().string()),
        tmpdir_("TMPDIR", tmp_.path().string()) {}

  // A program of that name first on PATH: a shell script that appends its
  // arguments, one per line between [ and ], to <name>.calls in the PATH
  // folder, then runs the body. $BIN is the PATH folder.
  void add(const std::string& name, const std::string& body) { write(bin_.path() / name, name, body); }
  // The same as the system's own tool of that name; it records into the
  // PATH folder all the same.
  void add_system_tool(const std::string& name, const std::string& body) {
    write(system_.path() / name, name, body);
  }

  // What the program recorded: its calls' argument lines, "---" after each.
  std::string calls(const std::string& name) const { return read_text_file(bin_.path() / (name + ".calls")); }
  const std::filesystem::path& bin() const { return bin_.path(); }
  const std::filesystem::path& system_tools() const { return system_.path(); }
  // The temporary folder that the agent's code sees.
  const std::filesystem::path& tmp() const { return tmp_.path(); }
  std::vector<std::filesystem::path> tmp_files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) out.push_back(e.path());
    return out;
  }

 private:
  void write(const std::filesystem::path& p, const std::string& name, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\nBIN='" << bin_.path().string() << "'\n"
                     << "{ for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; echo ---; } >> \"$BIN/" << name
                     << ".calls\"\n"
                     << body << "\n";
    ::chmod(p.c_str(), 0755);
  }

  TempDir bin_;
  TempDir system_;
  TempDir tmp_;
  ScopedEnv path_;
  ScopedEnv system_tools_;
  ScopedEnv tmpdir_;
};

// The size of a file that a grandchild keeps growing (0 when absent).
inline std::uintmax_t file_size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// True when the heartbeat file has stopped growing: no growth over half a
// second, where a live writer adds a line every 50 ms.
inline bool heartbeat_stopped(const std::filesystem::path& p) {
  const auto before = file_size_or_zero(p);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return file_size_or_zero(p) == before;
}

// A shell command that starts a grandchild appending to the file every 50 ms.
inline std::string heartbeat_command(const std::filesystem::path& file) {
  return "(while :; do echo beat >> '" + file.string() + "'; sleep 0.05; done) &";
}

}  // namespace kestrum::test
