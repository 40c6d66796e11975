// Runs a program with captured output and a time limit, for end-to-end tests
// of the agent binary and for the Wine harness.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or at the time limit
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the current environment
  std::vector<std::string> unset_env;
  std::string working_dir;
  std::chrono::milliseconds time_limit{30'000};
  std::string stdin_text;
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A child that runs in the background until stopped; for agents that serve.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Sends the signal (SIGINT for a polite stop) and collects the result.
  ProcessResult stop(int signal, std::chrono::milliseconds time_limit = std::chrono::seconds(20));
  // What the child has written to standard output so far.
  std::string output_so_far();
  // Waits until standard output contains the text or the time runs out.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds time_limit);
  int pid() const { return pid_; }
  // Reaps the child when it has ended; true once it has.
  bool try_wait();

 private:
  // The child's output is read as it comes, whether or not the test looks
  // at it: a child whose pipe is full blocks in its next write.
  void read_output();
  // Waits until output comes or a little time has passed.
  void wait_a_little();
  int pid_ = -1;
  int out_fd_ = -1;  // read by the reader only, until it has ended
  int err_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool streams_ended_ = false;
  std::atomic<bool> stop_reading_{false};
  std::thread reader_;
  bool finished_ = false;
  bool reaped_ = false;
  int status_ = 0;
  ProcessResult result_;
};

}  // namespace kestrum::test
