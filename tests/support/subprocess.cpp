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
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (const auto& name : options.unset_env) unsetenv(name.c_str());
    for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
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
  close(in_pipe[1]);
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
  if (poll(fds, static_cast<nfds_t>(n), wait_ms) <= 0) return true;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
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

int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  BackgroundProcess p(argv, options);
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (p.try_wait()) return p.stop(0);
    p.output_so_far();
  }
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
}

BackgroundProcess::~BackgroundProcess() {
  if (!finished_) stop(SIGKILL, std::chrono::seconds(5));
}

void BackgroundProcess::pump(std::chrono::milliseconds wait) {
  drain(out_fd_, err_fd_, out_, err_, static_cast<int>(wait.count()));
}

std::string BackgroundProcess::output_so_far() {
  pump(std::chrono::milliseconds(10));
  return out_;
}

bool BackgroundProcess::wait_for_output(const std::string& text, std::chrono::milliseconds time_limit) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  while (out_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pump(std::chrono::milliseconds(20));
  }
  return true;
}

bool BackgroundProcess::try_wait() {
  if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

ProcessResult BackgroundProcess::stop(int signal, std::chrono::milliseconds time_limit) {
  if (finished_) return result_;
  if (signal != 0 && !try_wait()) kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  while (!try_wait()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
      result_.timed_out = true;
      break;
    }
    pump(std::chrono::milliseconds(20));
  }
  // Children of the child (wineserver, say) may hold the pipes open: read
  // what is there without waiting for their end for long.
  const auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (drain(out_fd_, err_fd_, out_, err_, 20) && std::chrono::steady_clock::now() < drain_deadline) {
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
  out_fd_ = err_fd_ = -1;
  result_.exit_code = result_.timed_out ? -1 : decode_status(status_);
  result_.out = out_;
  result_.err = err_;
  finished_ = true;
  return result_;
}

}  // namespace kestrum::test
