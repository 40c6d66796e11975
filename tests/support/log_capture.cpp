/*
 * Points the process logger at a fresh temporary folder and, on finish(), removes the logger and
 * parses every file there into level, target and message lines that the queries then search.
 */
#include "log_capture.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "core/logging.h"

namespace kestrum::test {

LogCapture::LogCapture(std::string_view filter) {
  char tmpl[] = "/tmp/kestrum-log-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  logging::install(std::make_unique<logging::Logger>(logging::Logger::Options{
      .filter = *logging::Filter::parse(filter), .console = false, .log_dir = dir_}));
}

LogCapture::~LogCapture() {
  finish();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

const std::vector<CapturedLine>& LogCapture::finish() {
  if (finished_) return lines_;
  finished_ = true;
  // The logger is removed before reading so its lines are written out; finish() runs once and
  // later calls return the cached lines.
  logging::install(nullptr);
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file);
    for (std::string text; std::getline(in, text);) {
      // "<timestamp> <LEVEL> <target>: <message>"
      std::istringstream fields(text);
      std::string stamp, level, target;
      fields >> stamp >> level >> target;
      std::string message;
      std::getline(fields, message);
      // From "T INFO net: hello there", the stamp is "T", the level is "INFO", the target "net:"
      // loses its colon, and the message " hello there" loses its leading space.
      if (!target.empty()) target.pop_back();
      lines_.push_back({level, target, message.empty() ? message : message.substr(1)});
    }
  }
  return lines_;
}

std::vector<std::string> LogCapture::of(std::string_view target) {
  std::vector<std::string> out;
  // Each query calls finish(), so the first query ends the capture.
  for (const CapturedLine& l : finish())
    if (l.target == target) out.push_back(l.level + " " + l.message);
  return out;
}

bool LogCapture::has(std::string_view target, std::string_view level, std::string_view message) {
  for (const CapturedLine& l : finish())
    if (l.target == target && l.level == level && l.message == message) return true;
  return false;
}

bool LogCapture::contains(std::string_view text) {
  for (const CapturedLine& l : finish())
    if (l.message.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace kestrum::test
