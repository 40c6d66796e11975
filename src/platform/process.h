// Child processes: the one runner that every subsystem uses.
//
// The program is a full path, or a bare name looked up in the agent's own
// folder, then System32, then the Windows folder, then PATH; never in the
// current folder. Standard input is NUL, no console window is shown, and the
// child inherits its own three handles and nothing else, so that concurrent
// children never hold each other's pipes. Each run owns its whole process
// tree (a job object on Windows, a process group elsewhere): a time-out, a
// cancellation of the awaiting task or kill() ends the tree, and so does
// dropping the process unless detach() was called.
//
// Outputs are read as they come, stdout and stderr apart, each kept up to its
// cap; the excess is read and dropped so the child never blocks on a full
// pipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/error.h"

namespace kestrum::platform {

// A user's logon token with what a process in that user's session needs
// (Windows: the token handle and the user's environment block). Made by the
// sessions facility; opaque here.
struct UserToken;

inline constexpr std::size_t kDefaultOutputCap = 5 * 1024 * 1024;

// Windows process creation flags a caller may ask for.
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;
// Outside any job the agent itself runs in, so that the child outlives it.
inline constexpr std::uint32_t kCreateBreakawayFromJob = 0x01000000;

struct ProcessSpec {
  std::string program;
  // Quoted by the standard rules into the command line (Windows) or passed as
  // the argument vector (elsewhere).
  std::vector<std::string> args;
  // Where a command line is fixed as written (`cmd /C "<command>"`): used
  // verbatim after the quoted program path instead of `args`. Elsewhere it is
  // passed as the one argument after the program.
  std::optional<std::string> raw_command_line;
  // Added to (or replacing entries of) the agent's own environment.
  std::vector<std::pair<std::string, std::string>> env;
  // The agent's own when empty.
  std::filesystem::path working_dir;
  // Runs as that user, on the user's desktop (winsta0\default).
  std::shared_ptr<const UserToken> user;
  // Windows process creation flags, CREATE_NO_WINDOW when none are given; the
  // runner adds its own (suspended start, Unicode environment). Ignored
  // elsewhere.
  std::optional<std::uint32_t> creation_flags;
  std::size_t stdout_cap = kDefaultOutputCap;
  std::size_t stderr_cap = kDefaultOutputCap;
  // None: no limit.
  std::optional<std::chrono::milliseconds> timeout;
};

struct ProcessOutput {
  std::string bytes;     // as the child wrote them, up to the cap
  bool truncated = false;  // more was written and dropped
};

struct ProcessOutcome {
  enum class Kind {
    failed_to_start,  // `start_error` says why; no outputs
    exited,           // `exit_code` holds the code (Windows: the 32-bit code as signed;
                      // elsewhere -1 when a signal ended the child)
    timed_out,        // the tree was ended; outputs so far
    cancelled,        // the awaiting task was cancelled or kill() was called; the tree was ended
  };
  Kind kind = Kind::failed_to_start;
  std::optional<Error> start_error;
  std::int32_t exit_code = -1;
  ProcessOutput out;
  ProcessOutput err;
};

class ChildProcess {
 public:
  struct Impl;
  // Starts the child; an error when the program cannot be found or started.
  static Result<ChildProcess> start(const boost::asio::any_io_executor& executor, ProcessSpec spec);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // Ends the tree unless detach() was called.
  ~ChildProcess();

  std::uint32_t pid() const;
  // Reads both outputs to their end and waits for the exit, at most until the
  // spec's time-out (counted from the start). Cancelling the awaiting task
  // ends the tree. Once only. The outputs are read from the start on, whether
  // anybody waits or not, so the child never blocks on a full pipe.
  boost::asio::awaitable<ProcessOutcome> wait();
  // Ends the whole tree now; a wait() in flight completes as cancelled.
  void kill();
  // The tree runs on after this object is dropped; from now on a time-out or
  // a cancelled wait only stops the waiting (the outputs are no longer read,
  // our ends of the pipes are closed). kill() still ends the tree.
  void detach();

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// start() and wait() in one; a start failure is an outcome, not an error.
boost::asio::awaitable<ProcessOutcome> run_process(ProcessSpec spec);

// Where a program resolves, by the runner's rule: a full path as it is; a
// name (or a relative path) in the agent's folder, the system folders, then
// the folders of PATH that are full paths; nothing when it is nowhere.
std::optional<std::filesystem::path> resolve_program(std::string_view program);

// Output bytes as text: invalid UTF-8 replaced by U+FFFD, and at most
// `max_bytes` kept without cutting a character in half.
std::string output_text(std::string_view bytes, std::size_t max_bytes = SIZE_MAX);

}  // namespace kestrum::platform
