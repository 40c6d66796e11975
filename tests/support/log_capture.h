// Captures the process's log events for a test: they go to a daily file in a
// private folder and are read back once the logger has written them out.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::test {

struct CapturedLine {
  std::string level;  // "INFO", "WARN", ...
  std::string target;
  std::string message;  // with its fields
};

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "info,kestrum_agent=debug");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Stops capturing and returns every line in order.
  const std::vector<CapturedLine>& finish();
  // "LEVEL message" of the lines of one target, after finish().
  std::vector<std::string> of(std::string_view target);
  // True when some line of the target has this level and message.
  bool has(std::string_view target, std::string_view level, std::string_view message);
  // True when some line's message contains the text.
  bool contains(std::string_view text);

 private:
  std::filesystem::path dir_;
  bool finished_ = false;
  std::vector<CapturedLine> lines_;
};

}  // namespace kestrum::test
