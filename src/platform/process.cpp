#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/env.h"
#include "platform/internal/process_os.h"
#include "platform/self_exe.h"
#include "platform/utf8.h"

namespace kestrum::platform {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using process_os::Stream;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ProcessOutcome)>;

void append_capped(ProcessOutput& output, std::size_t cap, const char* data, std::size_t n) {
  const std::size_t room = cap - std::min(cap, output.bytes.size());
  const std::size_t keep = std::min(room, n);
  if (keep < n) output.truncated = true;
  if (keep == 0) return;
  // Grow by doubling, but never past the cap, so a capped output holds at
  // most its cap in memory.
  if (output.bytes.size() + keep > output.bytes.capacity())
    output.bytes.reserve(std::min(cap, std::max(output.bytes.capacity() * 2, output.bytes.size() + keep)));
  output.bytes.append(data, keep);
}

// One run's state, shared with the handlers of its pending operations; only
// touched on its strand, except where a member says otherwise.
struct Run : std::enable_shared_from_this<Run> {
  enum class EndedBy { nothing, time_out, cancel };

  struct Reader {
    std::size_t cap = 0;
    ProcessOutput output;
    bool ended = false;
    std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kReadChunk);
  };

  Run(process_os::Strand s, std::unique_ptr<process_os::Child> c, const ProcessSpec& spec)
      : strand(std::move(s)), child(std::move(c)), deadline(strand), grace(strand) {
    readers[0].cap = spec.stdout_cap;
    readers[1].cap = spec.stderr_cap;
    timeout = spec.timeout;
    outlives_agent = spec.outlives_agent;
  }

  void begin() {
    for (Stream s : {Stream::out, Stream::err}) read(s);
    child->async_wait_exit([self = shared_from_this()](std::int32_t code) { self->on_exit(code); });
    arm_deadline();
  }

  void arm_deadline() {
    if (!timeout) return;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    // A limit past the clock's last moment is no limit: converted to the
    // clock's unit it would wrap and end the run at once.
    if (*timeout > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) return;
    deadline.expires_at(now + std::chrono::duration_cast<Clock::duration>(*timeout));
    deadline.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->on_time_out();
    });
  }

  void read(Stream s) {
    Reader& r = readers[static_cast<int>(s)];
    child->async_read(s, asio::buffer(r.buffer.get(), kReadChunk),
                      [self = shared_from_this(), s](boost::system::error_code ec, std::size_t n) {
                        Reader& r = self->readers[static_cast<int>(s)];
                        if (self->finished || r.ended) return;
                        append_capped(r.output, r.cap, r.buffer.get(), n);
                        if (ec) {
                          r.ended = true;
                          self->check();
                        } else {
                          self->read(s);
                        }
                      });
  }

  void on_exit(std::int32_t code) {
    exited = true;
    own_exited = true;
    exit_code = code;
    arm_grace();
    check();
  }

  void on_time_out() {
    // Once the child has exited its result stands: the deadline no longer
    // bears on it.
    if (finished || exited) return;
    ended_by = EndedBy::time_out;
    if (detached) {
      finish();
      return;
    }
    end_tree();
  }

  void end_tree() {
    child->end_tree();
    arm_grace();
  }

  void arm_grace() {
    if (grace_armed || finished) return;
    grace_armed = true;
    grace.expires_after(kOutputGrace);
    grace.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && !self->finished) self->finish();
    });
  }

  void check() {
    if (!finished && exited && readers[0].ended && readers[1].ended) finish();
  }

  void finish() {
    finished = true;
    deadline.cancel();
    grace.cancel();
    // What the child started in the background is not part of its result:
    // it runs on, out of our hands.
    if (exited && ended_by == EndedBy::nothing) release();
    child->close();
    outcome.kind = ended_by == EndedBy::time_out ? ProcessOutcome::Kind::timed_out
                   : ended_by == EndedBy::cancel ? ProcessOutcome::Kind::cancelled
                                                 : ProcessOutcome::Kind::exited;
    outcome.exit_code = ended_by == EndedBy::nothing ? exit_code : -1;
    outcome.out = std::move(readers[0].output);
    outcome.err = std::move(readers[1].output);
    deliver();
  }

  void release() {
    released = true;
    child->release_tree();
  }

  void deliver() {
    if (finished && done) {
      done->try_send(boost::system::error_code(), std::move(outcome));
      done.reset();
    }
  }

  // Whether dropping or cancelling the run may still end the tree: not once
  // the child has exited (what is left is released), and not after detach().
  bool may_end_tree() const { return !detached && !own_exited && !released; }

  process_os::Strand strand;
  std::unique_ptr<process_os::Child> child;
  std::optional<std::chrono::milliseconds> timeout;
  bool outlives_agent = false;
  asio::steady_timer deadline;
  asio::steady_timer grace;
  Reader readers[2];
  bool exited = false;
  std::int32_t exit_code = -1;
  EndedBy ended_by = EndedBy::nothing;
  bool grace_armed = false;
  bool finished = false;
  ProcessOutcome outcome;
  std::shared_ptr<DoneChannel> done;
  // Read from the owner's thread too.
  std::atomic<bool> own_exited{false};
  std::atomic<bool> released{false};
  // Set from the owner's thread.
  std::atomic<bool> detached{false};
};

// Where the child's program resolves: through the child's own PATH when its
// environment sets one.
std::optional<fs::path> program_of(const ProcessSpec& spec) {
  std::optional<std::string_view> search_path;
  for (const auto& [name, value] : spec.env)
    if (ascii_lower(name) == "path") search_path = value;  // the last entry is the one the child gets
  return resolve_program(spec.program, search_path);
}

// cmd.exe from whichever folder, or a stand-in named cmd where programs
// have no extension.
bool is_cmd(const fs::path& program) {
  const std::string name = ascii_lower(path_text(program.filename()));
  return name == "cmd.exe" || name == "cmd";
}

// cmd does not run a line longer than it reads, yet its exit code may say
// that all went well: such a line is refused before anything starts.
std::optional<Error> refusal(const fs::path& program, const ProcessSpec& spec) {
  if (!is_cmd(program)) return std::nullopt;
  const std::size_t length = process_os::command_line(program, spec).size();
  if (length <= kCmdLineLimit) return std::nullopt;
  return Error(fmt::format("The command line for cmd would be {} characters, more than its limit of {}", length,
                           kCmdLineLimit));
}

}  // namespace

std::u16string process_os::command_line(const fs::path& program, const ProcessSpec& spec) {
  // The program path cannot hold a quote, and argv[0] is read without escapes.
  std::string line = "\"" + path_text(program) + "\"";
  if (spec.raw_command_line) {
    line += ' ';
    line += *spec.raw_command_line;
  } else {
    for (const std::string& arg : spec.args) {
      line += ' ';
      line += quote_argument(arg);
    }
  }
  return to_utf16_lossy(line);
}

struct ChildProcess::Impl {
  std::shared_ptr<Run> run;
  bool waited = false;
};

Result<ChildProcess> ChildProcess::start(const asio::any_io_executor& executor, ProcessSpec spec) {
  const std::optional<fs::path> program = program_of(spec);
  if (!program) return Error(fmt::format("Program not found: {}", spec.program));
  if (std::optional<Error> refused = refusal(*program, spec)) return std::move(*refused);
  return start_found(executor, std::move(spec), *program);
}

Result<ChildProcess> ChildProcess::start_found(const asio::any_io_executor& executor, ProcessSpec spec,
                                               const fs::path& program) {
  process_os::Strand strand = asio::make_strand(executor);
  auto child = process_os::spawn(strand, spec, program);
  if (!child.ok()) return std::move(child).error().context(fmt::format("Failed to start {}", path_text(program)));
  auto impl = std::make_unique<Impl>();
  impl->run = std::make_shared<Run>(strand, std::move(*child), spec);
  asio::post(strand, [run = impl->run] { run->begin(); });
  return ChildProcess(std::move(impl));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  auto run = std::move(impl_->run);
  // The agent's end drops the runs of its runtime: a tree meant to outlive
  // the agent is left to run.
  if (run->outlives_agent)
    run->child->release_tree();
  else if (run->may_end_tree())
    run->child->end_tree();
  asio::post(run->strand, [run] {
    if (!run->finished) {
      run->finished = true;
      run->deadline.cancel();
      run->grace.cancel();
      run->child->close();
    }
  });
}

std::uint32_t ChildProcess::pid() const { return impl_->run->child->pid(); }

asio::awaitable<ProcessOutcome> ChildProcess::wait() {
  impl_->waited = true;
  std::shared_ptr<Run> run = impl_->run;
  auto done = std::make_shared<DoneChannel>(co_await asio::this_coro::executor, 1);
  asio::post(run->strand, [run, done] {
    run->done = done;
    run->deliver();
  });
  auto [ec, outcome] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return std::move(outcome);
  // The awaiting task is being cancelled.
  if (run->may_end_tree()) run->child->end_tree();
  asio::post(run->strand, [run] {
    if (run->finished) return;
    if (!run->exited) run->ended_by = Run::EndedBy::cancel;
    run->finish();
  });
  ProcessOutcome cancelled;
  cancelled.kind = ProcessOutcome::Kind::cancelled;
  co_return cancelled;
}

void ChildProcess::kill() {
  std::shared_ptr<Run> run = impl_->run;
  run->child->end_tree();
  asio::post(run->strand, [run] {
    if (run->finished) return;
    run->ended_by = Run::EndedBy::cancel;
    run->end_tree();
  });
}

void ChildProcess::detach() {
  impl_->run->detached = true;
  impl_->run->child->release_tree();
}

asio::awaitable<ProcessOutcome> run_process(ProcessSpec spec) {
  ProcessOutcome not_started;
  const std::optional<fs::path> program = program_of(spec);
  if (!program) {
    not_started.start_error = Error(fmt::format("Program not found: {}", spec.program));
    co_return not_started;
  }
  std::optional<Error> refused = refusal(*program, spec);
  if (refused) {
    not_started.kind = ProcessOutcome::Kind::refused;
    not_started.start_error = std::move(refused);
    co_return not_started;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto child = ChildProcess::start_found(executor, std::move(spec), *program);
  if (!child.ok()) {
    not_started.start_error = std::move(child).error();
    co_return not_started;
  }
  co_return co_await child->wait();
}

std::optional<fs::path> resolve_program(std::string_view program, std::optional<std::string_view> search_path) {
  if (program.empty()) return std::nullopt;
  const fs::path name = fs::u8path(program);
  auto runnable = [](const fs::path& folder, const fs::path& name) -> std::optional<fs::path> {
    for (const fs::path& file : process_os::program_file_names(name)) {
      fs::path candidate = folder / file;
      if (process_os::is_program_file(candidate)) return candidate;
    }
    return std::nullopt;
  };
  if (name.is_absolute()) return runnable(name.parent_path(), name.filename());

  std::vector<fs::path> folders;
  if (auto exe = current_exe_path()) folders.push_back(exe->parent_path());
  for (fs::path& folder : process_os::system_program_dirs()) folders.push_back(std::move(folder));
  const std::optional<std::string> own_path = search_path ? std::nullopt : get_env("PATH");
  if (search_path || own_path) {
    std::string_view rest = search_path ? *search_path : std::string_view(*own_path);
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find(process_os::path_list_separator()), rest.size());
      std::string entry(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
      // Quoted entries are allowed on Windows; a relative entry would mean
      // the current folder, which is never searched.
      if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') entry = entry.substr(1, entry.size() - 2);
      fs::path folder = fs::u8path(entry);
      if (folder.is_absolute()) folders.push_back(std::move(folder));
    }
  }
  for (const fs::path& folder : folders)
    if (auto found = runnable(folder, name)) return found;
  return std::nullopt;
}

std::string quote_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes double only where a quote follows.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    quoted += c;
    backslashes = 0;
  }
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

std::string output_text(std::string_view bytes, std::size_t max_bytes) {
  std::string text = to_utf8_lossy(bytes);
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

}  // namespace kestrum::platform
