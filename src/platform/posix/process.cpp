// Children on POSIX: posix_spawn into a process group of their own, standard
// input from /dev/null, every other descriptor closed in the child. The
// child's exit is watched through a pidfd (a short poll where there is none)
// and read with WNOWAIT: the child stays unreaped until it is dropped, so its
// pid, which names the group, cannot be reused while kill(-pgid) may be sent.
#include "platform/internal/process_os.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

// The calling process's environment, copied into each child's environment before the spec's
// additions are applied.
extern char** environ;

namespace kestrum::platform::process_os {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// How often the exit is polled when pidfd_open failed and no pidfd can be watched.
constexpr std::chrono::milliseconds kExitPoll{50};

Error errno_error(int e) { return Error::from_system(std::error_code(e, std::system_category())); }

// Owns one descriptor so the pipe ends close on any early return from spawn. release() hands a
// read end to the child object without closing it, and a move leaves the source at -1 so only one
// owner closes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Pairs the spawn file actions and attributes with their destroy calls, so every return from spawn
// frees them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// Copies the inherited environment, then handles each addition in order: it removes entries for
// that exact name and appends name=value. A name repeated in the additions ends with its last
// value. The match needs '=' right after the name, so adding PATH leaves PATHEXT alone.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  for (const auto& [name, value] : additions) {
    std::erase_if(entries, [&name](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    });
    entries.push_back(name + "=" + value);
  }
  return entries;
}

// The pointers refer into texts, which must stay alive and unchanged until posix_spawn returns;
// the trailing null ends the argv or envp array.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

class PosixChild final : public Child {
 public:
  PosixChild(const Strand& strand, pid_t pid, int out, int err)
      : pid_(pid), out_(strand, out), err_(strand, err), poll_(strand) {
    // A pidfd becomes readable when the child exits; if the call fails, pidfd_ stays empty and
    // async_wait_exit falls back to the poll timer.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) pidfd_.emplace(strand, static_cast<int>(fd));
  }

  ~PosixChild() override {
    close();
    // The negative pid signals the whole process group, which spawn created with the child's pid
    // as its id.
    if (!released_) ::kill(-pid_, SIGKILL);
    // WNOHANG reaps the child if it has ended; otherwise a detached thread blocks in waitpid until
    // it does.
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      // Still running (released, or not yet gone after the kill): reaped
      // when it ends.
      std::thread([pid = pid_] { ::waitpid(pid, nullptr, 0); }).detach();
    }
  }

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  void async_read(Stream stream, asio::mutable_buffer buffer,
                  std::function<void(boost::system::error_code, std::size_t)> handler) override {
    (stream == Stream::out ? out_ : err_).async_read_some(buffer, std::move(handler));
  }

  void async_wait_exit(std::function<void(std::int32_t)> handler) override {
    // After close() no handler runs; a wait already pending completes with an error and does not
    // re-arm.
    if (closed_) return;
    if (auto code = exit_code()) {
      handler(*code);
      return;
    }
    // Each wake-up only re-checks: a readable pidfd or an elapsed poll interval leads back here,
    // and the handler runs once exit_code finds the child ended.
    auto again = [this, h = std::move(handler)](boost::system::error_code ec) mutable {
      if (!ec) async_wait_exit(std::move(h));
    };
    if (pidfd_) {
      pidfd_->async_wait(asio::posix::stream_descriptor::wait_read, std::move(again));
    } else {
      poll_.expires_after(kExitPoll);
      poll_.async_wait(std::move(again));
    }
  }

  void close() override {
    closed_ = true;
    boost::system::error_code ignored;
    out_.close(ignored);
    err_.close(ignored);
    if (pidfd_) pidfd_->close(ignored);
    poll_.cancel();
  }

  void end_tree() override { ::kill(-pid_, SIGKILL); }
  void release_tree() override { released_ = true; }

 private:
  // The exit code once the child has ended, leaving it unreaped.
  std::optional<std::int32_t> exit_code() const {
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, which keeps its pid reserved; si_pid stays 0 while the
    // child is still running.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) != 0 || info.si_pid == 0)
      return std::nullopt;
    // A normal exit yields its status; a death by signal is reported as -1.
    return info.si_code == CLD_EXITED ? info.si_status : -1;
  }

  pid_t pid_;
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor err_;
  std::optional<asio::posix::stream_descriptor> pidfd_;
  asio::steady_timer poll_;
  bool closed_ = false;
  // Once set, the destructor no longer kills the group.
  std::atomic<bool> released_{false};
};

}  // namespace

Result<std::unique_ptr<Child>> spawn(const Strand& strand, const ProcessSpec& spec, const fs::path& program) {
  // Switching users is refused before any pipe is made.
  if (spec.user) return Error("Running as another user is not supported on this system");

  int out[2], err[2];
  // O_CLOEXEC keeps the original pipe ends out of the child; the dup2 actions below give the child
  // copies without that flag on descriptors 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0) return errno_error(errno);
  Fd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return errno_error(errno);
  Fd err_read(err[0]), err_write(err[1]);

  SpawnSetup setup;
  // The child reads standard input from /dev/null, and the closefrom action then closes every
  // descriptor from 3 up, including the original pipe ends.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.fd, 2);
  if (!spec.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, spec.working_dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  sigset_t mask;
  sigemptyset(&mask);
  // An empty mask unblocks every signal in the child, whatever the spawning thread had blocked.
  posix_spawnattr_setsigmask(&setup.attributes, &mask);
  // Signals the agent ignores would stay ignored across exec.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  // Process group 0 makes the child the leader of a new group whose id is its pid, which end_tree
  // and the destructor signal as -pid.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args{program.string()};
  // A raw command line is passed as one argument after the program and is not split into words.
  if (spec.raw_command_line)
    args.push_back(*spec.raw_command_line);
  else
    args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env = child_environment(spec.env);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return errno_error(rc);
  // The read ends move into the child object. The write ends close when this function returns, so
  // the parent holds no writer and the reads end once the child's copies close.
  return std::unique_ptr<Child>(std::make_unique<PosixChild>(strand, pid, out_read.release(), err_read.release()));
}

// No extra program folders are searched, and a program name is tried exactly as given, without
// added extensions.
std::vector<fs::path> system_program_dirs() { return {}; }

std::vector<fs::path> program_file_names(const fs::path& name) { return {name}; }

bool is_program_file(const fs::path& path) {
  std::error_code ec;
  // A program must be a regular file that the process may execute; an error from the file-type
  // check counts as not a program.
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

char path_list_separator() { return ':'; }

}  // namespace kestrum::platform::process_os
