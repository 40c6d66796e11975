// What the remote actions share around the child-process runner: the checks
// made before a child starts, its outputs as text, the time-outs, and the
// script files that a run writes for its interpreter.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"
#include "platform/process.h"

namespace kestrum::actions {

// Every output sent as text is held to this many bytes.
inline constexpr std::size_t kOutputCap = 5 * 1024 * 1024;
// Output that the agent reads itself (the user accounts as JSON) is only
// useful whole: a large domain's accounts run past kOutputCap.
inline constexpr std::size_t kParsedOutputCap = 64 * 1024 * 1024;

// Runs the child. A NUL character in the program, an argument, the command
// line or an environment entry cannot reach a Windows child intact: such a
// spec fails to start, before anything runs.
boost::asio::awaitable<platform::ProcessOutcome> run_child(platform::ProcessSpec spec);

// The operating system's text of a start failure.
std::string start_error_text(const platform::ProcessOutcome& outcome);

// Decoded as UTF-8 with replacement, cut to `cap` bytes at a character
// boundary; the marker follows when anything was cut, by the cap of the
// runner or of the text.
std::string capped_output_text(const platform::ProcessOutput& output, std::string_view marker,
                               std::size_t cap = kOutputCap);

// A time-out in whole seconds as the runner's limit; none for a count so
// large that the steady clock cannot count it.
std::optional<std::chrono::milliseconds> seconds_limit(std::uint64_t seconds);

// Whole milliseconds since the instant.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since);

// One script file of one run in the system's temporary folder, named
// `<prefix><32 hex digits>.<extension>`: a fresh random name, created only if
// new, removed when the run is over (or at the latest with its owner, unless
// it is to stay).
class TempScript {
 public:
  // The error is the operating system's text.
  static boost::asio::awaitable<Result<TempScript>> create(std::string_view prefix, std::string_view extension,
                                                           std::string body);

  TempScript(TempScript&& other) noexcept;
  TempScript& operator=(TempScript&&) = delete;
  ~TempScript();

  const std::filesystem::path& path() const { return path_; }
  // The path as UTF-8 text, for the interpreter's arguments.
  std::string path_text() const;
  // Awaited on the blocking pool; a failure is ignored.
  boost::asio::awaitable<void> remove();
  // Dropping the owner without remove() leaves the file: for a run that may
  // go on after the agent (and with it the owner) has ended.
  void keep_when_dropped() { keep_when_dropped_ = true; }

 private:
  explicit TempScript(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  bool keep_when_dropped_ = false;
};

}  // namespace kestrum::actions
