/*
 * Starts child programs with piped standard streams and collects their output and exit status
 * within a time limit. spawn forks the child into a process group of its own, writes its stdin
 * once, and leaves stdout and stderr non-blocking. A BackgroundProcess then runs a reader thread
 * that drains both pipes into buffers under a mutex and signals a condition variable. stop sends
 * the signal, polls for the exit, and kills the whole group at the deadline. It then gives the
 * reader a short grace period before joining it. run_process polls try_wait until its own
 * deadline, then stops with SIGKILL.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrum::test {

namespace {

struct Spawned {
  int pid, out_fd, err_fd;
};

Spawned spawn(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC makes exec close the original pipe descriptors, so the child keeps only the copies
  // dup2 places on 0, 1 and 2.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Its own process group lets stop reach the child's children too, through kill(-pid).
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // Names are unset before any are set, so a name in both lists ends up set.
    for (const auto& name : options.unset_env) unsetenv(name.c_str());
    for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
    // Exit code 127 from a failed chdir or exec reaches the parent as an ordinary exit code.
    if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!options.stdin_text.empty()) {
    (void)!write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  }
  // Closing the write end right after the text gives the child end-of-file on stdin.
  close(in_pipe[1]);
  // Non-blocking reads return EAGAIN instead of hanging when poll reports a stream that has
  // nothing left.
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  return {pid, out_pipe[0], err_pipe[0]};
}

// Reads what is available; returns false once both streams reached their end.
bool drain(int& out_fd, int& err_fd, std::string& out, std::string& err, int wait_ms) {
  pollfd fds[2];
  int n = 0;
  if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
  if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
  if (n == 0) return false;
  // A timeout or poll error counts as still open, and the caller simply polls again.
  if (poll(fds, static_cast<nfds_t>(n), wait_ms) <= 0) return true;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    // At most 64 KiB is read per ready stream on each pass.
    char buf[65536];
    const ssize_t r = read(fds[i].fd, buf, sizeof buf);
    const bool is_out = fds[i].fd == out_fd;
    if (r > 0) {
      (is_out ? out : err).append(buf, static_cast<std::size_t>(r));
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      close(fds[i].fd);
      (is_out ? out_fd : err_fd) = -1;
    }
  }
  return out_fd >= 0 || err_fd >= 0;
}

// Death by a signal gives -1.
int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  BackgroundProcess p(argv, options);
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The child has already exited, so stop(0) sends nothing and only collects.
    if (p.try_wait()) return p.stop(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Past the deadline the exit code is -1 whatever status the child had.
  ProcessResult result = p.stop(SIGKILL);
  result.timed_out = true;
  result.exit_code = -1;
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  const Spawned s = spawn(argv, options);
  pid_ = s.pid;
  out_fd_ = s.out_fd;
  err_fd_ = s.err_fd;
  // The reader starts only after the descriptors are stored. It is their only user until stop
  // joins it.
  reader_ = std::thread([this] { read_output(); });
}

BackgroundProcess::~BackgroundProcess() {
  // A process never stopped is killed here, with up to 5 s for it to be reaped.
  if (!finished_) stop(SIGKILL, std::chrono::seconds(5));
}

void BackgroundProcess::read_output() {
  std::string out, err;
  bool open = true;
  while (open && !stop_reading_) {
    open = drain(out_fd_, err_fd_, out, err, 50);
    // Until something is read, the loop polls again without the lock. Once both streams close, a
    // final pass still takes the lock to publish streams_ended_.
    if (out.empty() && err.empty() && open) continue;
    std::lock_guard<std::mutex> hold(mutex_);
    out_ += out;
    err_ += err;
    out.clear();
    err.clear();
    streams_ended_ = !open;
    changed_.notify_all();
  }
}

void BackgroundProcess::wait_a_little() {
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait_for(hold, std::chrono::milliseconds(20));
}

std::string BackgroundProcess::output_so_far() {
  std::lock_guard<std::mutex> hold(mutex_);
  return out_;
}

bool BackgroundProcess::wait_for_output(const std::string& text, std::chrono::milliseconds time_limit) {
  std::unique_lock<std::mutex> hold(mutex_);
  // The predicate is checked under the mutex before any wait, so text that arrived earlier counts
  // at once.
  return changed_.wait_for(hold, time_limit, [&] { return out_.find(text) != std::string::npos; });
}

bool BackgroundProcess::try_wait() {
  // After a successful reap the cached flag answers, because a second waitpid on the same pid
  // would fail.
  if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

ProcessResult BackgroundProcess::stop(int signal, std::chrono::milliseconds time_limit) {
  if (finished_) return result_;
  // Signal 0 means wait only. No signal goes to a child that has already exited.
  if (signal != 0 && !try_wait()) kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  while (!try_wait()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // The group is killed first, then the child itself, followed by a blocking wait.
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
      result_.timed_out = true;
      break;
    }
    wait_a_little();
  }
  // Children of the child (wineserver, say) may hold the pipes open: take
  // what is there without waiting for their end for long.
  {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, std::chrono::milliseconds(300), [this] { return streams_ended_; });
  }
  // The reader sees the flag after its current poll, at most 50 ms later, and returns.
  stop_reading_ = true;
  reader_.join();
  // The reader closes and marks -1 each stream that ended, so only those still open are closed
  // here.
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
  out_fd_ = err_fd_ = -1;
  // A timed-out stop reports -1 instead of the decoded status.
  result_.exit_code = result_.timed_out ? -1 : decode_status(status_);
  result_.out = out_;
  result_.err = err_;
  finished_ = true;
  return result_;
}

}  // namespace kestrum::test
