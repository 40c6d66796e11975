// Child processes: the one runner that every subsystem uses.
//
// The program is a full path, or a bare name looked up in the agent's own
// folder, then System32, then the Windows folder, then the child's PATH (the
// request's own PATH entry when it has one, else the agent's); never in the
// current folder. Standard input is NUL, no console window is shown, and the
// child inherits its own three handles and nothing else, so that concurrent
// children never hold each other's pipes. Each run owns its whole process
// tree (a job object on Windows, a process group elsewhere).
//
// A run's result is the child's own: once the child has exited, its exit code
// stands whatever happens afterwards, and its outputs are read until both
// pipes end or kOutputGrace has passed, since what it started in the
// background may hold them for ever. Those background processes run on:
// they are released, never ended. While the child itself runs, a time-out, a
// cancellation of the awaiting task or kill() ends the whole tree, and so
// does dropping the process unless detach() was called or the run outlives
// the agent.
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
// How long the outputs are still read after the child itself has exited (or
// its tree was ended).
inline constexpr std::chrono::seconds kOutputGrace{2};

// The most characters of its command line that cmd.exe reads. A longer line
// does not run as given, and cmd's exit code need not say so (it may run
// nothing and exit 0): the runner starts no cmd whose line would be longer.
inline constexpr std::size_t kCmdLineLimit = 8191;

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
  // None: no limit; so is one longer than the steady clock can count from
  // now.
  std::optional<std::chrono::milliseconds> timeout;
  // The tree runs to its end when the agent exits: neither the end of the
  // agent's process nor a drop of the run (the runtime's end) ends it. A
  // time-out, a cancel or kill() still do.
  bool outlives_agent = false;
};

struct ProcessOutput {
  std::string bytes;     // as the child wrote them, up to the cap
  bool truncated = false;  // more was written and dropped
};

struct ProcessOutcome {
  enum class Kind {
    failed_to_start,  // `start_error` says why; no outputs
    exited,           // the child itself exited: `exit_code` holds its code (Windows: the
                      // 32-bit code as signed; elsewhere -1 when a signal ended it)
    timed_out,        // the child still ran at the time-out; the tree was ended; outputs so far
    cancelled,        // the awaiting task was cancelled or kill() was called while the child
                      // ran; the tree was ended
    refused,          // nothing was started: the program would not read its command line as
                      // given (cmd's beyond kCmdLineLimit); `start_error` says so in words for
                      // the user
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
  // Starts the child; an error when the program cannot be found or started,
  // or would not read its command line as given (see Kind::refused).
  static Result<ChildProcess> start(const boost::asio::any_io_executor& executor, ProcessSpec spec);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // Ends the tree unless detach() was called.
  ~ChildProcess();

  std::uint32_t pid() const;
  // Waits for the child's exit, at most until the run's time-out (counted
  // from the start), and reads both outputs to their end or for kOutputGrace
  // after it. Cancelling the awaiting task while the child runs ends the
  // tree. Once only. The outputs are read from the start on, whether
  // anybody waits or not, so the child never blocks on a full pipe.
  boost::asio::awaitable<ProcessOutcome> wait();
  // Ends the whole tree now; a wait() in flight completes as cancelled.
  void kill();
  // The tree runs on after this object is dropped; from now on a time-out or
  // a cancelled wait only stops the waiting (the outputs are no longer read,
  // our ends of the pipes are closed). kill() still ends the tree.
  void detach();

 private:
  friend boost::asio::awaitable<ProcessOutcome> run_process(ProcessSpec spec);
  // Starts the program found at `program` (resolved and checked already).
  static Result<ChildProcess> start_found(const boost::asio::any_io_executor& executor, ProcessSpec spec,
                                          const std::filesystem::path& program);

  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// start() and wait() in one; a start failure or a refusal is an outcome, not
// an error.
boost::asio::awaitable<ProcessOutcome> run_process(ProcessSpec spec);

// Where a program resolves, by the runner's rule: a full path as it is; a
// name (or a relative path) in the agent's folder, the system folders, then
// the folders of `search_path` (the agent's PATH when none is given) that are
// full paths; nothing when it is nowhere.
std::optional<std::filesystem::path> resolve_program(std::string_view program,
                                                     std::optional<std::string_view> search_path = std::nullopt);

// One argument as the standard rules of a Windows command line carry it (the
// rules CommandLineToArgvW reads back): as it is when nothing in it needs
// quotes, else quoted with backslashes doubled before a quote.
std::string quote_argument(std::string_view arg);

// Output bytes as text: invalid UTF-8 replaced by U+FFFD, and at most
// `max_bytes` kept without cutting a character in half.
std::string output_text(std::string_view bytes, std::size_t max_bytes = SIZE_MAX);

}  // namespace kestrum::platform
