// Children on Windows: a job object per run, created suspended and put in
// the job before its first instruction, standard input from NUL, outputs
// through overlapped named pipes of unique names that only the agent's own
// account may open, and only its own three handles inherited
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so that concurrent children never hold
// each other's pipes.
#include "platform/internal/process_os.h"

#include <windows.h>
#include <sddl.h>
#include <userenv.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <utility>

#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include "platform/system_error.h"
#include "platform/win/own_user.h"
#include "platform/win/user_token.h"
#include "platform/win/wide.h"

namespace kestrum::platform {

// spec.creation_flags is passed straight to process creation, so the shared flag constants must
// equal the Windows ones.
static_assert(kCreateNoWindow == CREATE_NO_WINDOW && kCreateBreakawayFromJob == CREATE_BREAKAWAY_FROM_JOB);

// Frees the user's environment block and token; either may be absent, and the token may hold
// INVALID_HANDLE_VALUE.
UserToken::~UserToken() {
  if (environment != nullptr) DestroyEnvironmentBlock(environment);
  if (token != nullptr && token != INVALID_HANDLE_VALUE) CloseHandle(token);
}

namespace process_os {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Input buffer size in bytes of each output pipe.
constexpr DWORD kPipeBuffer = 64 * 1024;

// Wraps the thread's last system error with "<call> failed" as context, so it must run before any
// other call that could change that error.
Error last_error(const char* call) { return Error::from_system(last_system_error()).context(std::string(call) + " failed"); }

// Sole owner of one kernel handle: it moves but cannot be copied, and closes the handle when
// destroyed.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  // INVALID_HANDLE_VALUE is stored as null, so one bool test catches failure from calls that
  // report it either way, such as CreateFileW and CreateJobObjectW.
  explicit OwnedHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  OwnedHandle(OwnedHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& o) noexcept {
    // The handle held before is moved into a temporary and closed when this statement ends.
    OwnedHandle old(std::exchange(h_, o.release()));
    return *this;
  }
  ~OwnedHandle() {
    if (h_ != nullptr) {
      // The last error survives the close, so replacing a handle right after a failed call, as in
      // `pair.ours = OwnedHandle(...)`, still lets last_error read that call's code.
      const DWORD saved = GetLastError();
      CloseHandle(h_);
      SetLastError(saved);
    }
  }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

// command_line yields UTF-16 units; wchar_t is 16 bits on Windows, so each unit copies as is.
std::wstring wide_command_line(const fs::path& program, const ProcessSpec& spec) {
  const std::u16string line = process_os::command_line(program, spec);
  return std::wstring(line.begin(), line.end());
}

// Splits at the first '=' after the first character: "PATH=x" gives "PATH", "=C:=C:\dir" gives
// "=C:", and an entry with no later '=' is all name.
std::wstring_view variable_name(std::wstring_view entry) {
  // "=C:=C:\dir" entries (the current folder of each drive) begin with "=".
  return entry.substr(0, entry.find(L'=', 1));
}

// Ordinal comparison with case ignored, matching how Windows treats environment names.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Splits a block of NUL-terminated entries that ends at an empty one; each step moves past the
// entry just read and its NUL. A null block gives no entries.
std::vector<std::wstring> parse_block(const wchar_t* block) {
  std::vector<std::wstring> entries;
  for (const wchar_t* p = block; p != nullptr && *p != L'\0'; p += entries.back().size() + 1) entries.emplace_back(p);
  return entries;
}

// The agent's (or the user's) environment with the additions, sorted by name
// without regard to case, as Windows keeps an environment block.
std::wstring environment_block(const ProcessSpec& spec) {
  std::vector<std::wstring> entries;
  // A user token brings that user's own environment; otherwise the agent's current one is copied.
  if (spec.user && spec.user->environment != nullptr) {
    entries = parse_block(static_cast<const wchar_t*>(spec.user->environment));
  } else {
    wchar_t* own = GetEnvironmentStringsW();
    entries = parse_block(own);
    if (own != nullptr) FreeEnvironmentStringsW(own);
  }
  // Each addition first removes every entry of that name in any case, so {"PATH", "b"} over
  // "Path=a" leaves only "PATH=b".
  for (const auto& [name, value] : spec.env) {
    const std::wstring wide_name = win::to_wide(name);
    std::erase_if(entries, [&](const std::wstring& e) { return same_name(variable_name(e), wide_name); });
    entries.push_back(wide_name + L"=" + win::to_wide(value));
  }
  // The sort is stable, so entries whose names differ only in case keep their existing order.
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    const std::wstring_view na = variable_name(a), nb = variable_name(b);
    return CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(), static_cast<int>(nb.size()),
                                TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block += L'\0';
  }
  // This extra NUL ends the block after the last entry's own NUL.
  block += L'\0';
  return block;
}

// The access list of the output pipes: the agent's own account alone. The
// child writes through the handle it inherits, which no access list is
// checked against again, so only the agent ever opens a pipe by its name;
// with the default list, a process of another account that guessed the name
// could take the one instance before the agent's own end does.
class PipeSecurity {
 public:
  PipeSecurity() = default;
  PipeSecurity(const PipeSecurity&) = delete;
  PipeSecurity& operator=(const PipeSecurity&) = delete;
  ~PipeSecurity() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }

  // Builds a protected access list that allows full access to the agent's SID alone; get() stays
  // null until this succeeds.
  Status make() {
    Result<std::wstring> sid = win::own_user_sid();
    if (!sid.ok()) return std::move(sid).error().context("Failed to read the agent's account");
    const std::wstring sddl = L"D:P(A;;FA;;;" + *sid + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr))
      return last_error("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    return ok_status();
  }
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

struct PipePair {
  OwnedHandle ours;    // overlapped, read end
  OwnedHandle theirs;  // inheritable, write end
};

Result<PipePair> output_pipe(const PipeSecurity& security) {
  // Names join the process id, a random salt fixed for the process's life and a counter bumped per
  // pipe, so pipes of one process differ by counter and those of different processes by id.
  static std::atomic<unsigned> counter{0};
  static const unsigned long long salt = [] {
    std::random_device random;
    return (static_cast<unsigned long long>(random()) << 32) | random();
  }();
  const std::wstring name = L"\\\\.\\pipe\\kestrum-child-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(salt) + L"-" + std::to_wstring(++counter);
  PipePair pair;
  SECURITY_ATTRIBUTES own{sizeof(SECURITY_ATTRIBUTES), security.get(), FALSE};
  // Read end: not inheritable, overlapped for asynchronous reads, limited to one instance,
  // refusing remote clients, and failing outright if a pipe of that name already exists instead of
  // joining it.
  pair.ours = OwnedHandle(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, kPipeBuffer, 0, &own));
  if (!pair.ours) return last_error("CreateNamedPipeW");
  // The write end is inheritable and uses default security, since only the child receives it.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // One instance only: once this open succeeds, nobody else can be the writer.
  pair.theirs =
      OwnedHandle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pair.theirs) return last_error("CreateFileW (pipe)");
  return pair;
}

class AttributeList {
 public:
  // The first call only reports the bytes a one-attribute list needs; the storage then holds the
  // list, and the handle array becomes its single inheritance list. ok() reports whether both
  // steps worked.
  explicit AttributeList(std::span<HANDLE> inherited) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    ok_ = InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
          UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                    inherited.size_bytes(), nullptr, nullptr);
  }
  ~AttributeList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
};

// Child backed by its job, its process handle and the two read ends, all bound to one strand so
// their completion handlers never run at the same time.
class WinChild final : public Child {
 public:
  // The raw process and read-end handles are owned from here on by the asio objects.
  WinChild(const Strand& strand, OwnedHandle job, HANDLE process, DWORD pid, HANDLE out, HANDLE err)
      : job_(std::move(job)), pid_(pid), process_(strand, process), out_(strand, out), err_(strand, err) {}

  // Closing the job ends the tree unless it was released.
  ~WinChild() override { close(); }

  std::uint32_t pid() const override { return pid_; }

  // Any stream other than Stream::out reads standard error.
  void async_read(Stream stream, asio::mutable_buffer buffer,
                  std::function<void(boost::system::error_code, std::size_t)> handler) override {
    (stream == Stream::out ? out_ : err_).async_read_some(buffer, std::move(handler));
  }

  void async_wait_exit(std::function<void(std::int32_t)> handler) override {
    // On a wait error, such as the handle being closed, the handler is never called; otherwise the
    // exit code is read once the process is signalled.
    process_.async_wait([this, h = std::move(handler)](boost::system::error_code ec) {
      if (ec) return;
      DWORD code = 0;
      GetExitCodeProcess(process_.native_handle(), &code);
      h(static_cast<std::int32_t>(code));
    });
  }

  // Closing cancels pending reads and waits; the job handle stays open until destruction.
  void close() override {
    boost::system::error_code ignored;
    out_.close(ignored);
    err_.close(ignored);
    process_.close(ignored);
  }

  // Ends every process still in the job, each with exit code 1.
  void end_tree() override { TerminateJobObject(job_.get(), 1); }

  // Zeroed limits clear JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, so closing the job later no longer
  // ends the tree.
  void release_tree() override {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

 private:
  OwnedHandle job_;
  DWORD pid_;
  asio::windows::object_handle process_;
  asio::windows::stream_handle out_;
  asio::windows::stream_handle err_;
};

}  // namespace

// The pipes and NUL input exist before the child; the child starts suspended, joins the job and
// only then runs, so none of its code runs outside the job. On any failure, the handles made so
// far close as the function returns.
Result<std::unique_ptr<Child>> spawn(const Strand& strand, const ProcessSpec& spec, const fs::path& program) {
  PipeSecurity security;
  if (Status made = security.make(); !made.ok()) return std::move(made).error();
  auto out = output_pipe(security);
  if (!out.ok()) return std::move(out).error();
  auto err = output_pipe(security);
  if (!err.ok()) return std::move(err).error();
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Standard input reads from NUL, so a child reading input gets end of file at once.
  OwnedHandle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!input) return last_error("CreateFileW (NUL)");

  // An unnamed job with default security.
  OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return last_error("CreateJobObjectW");
  // A tree that outlives the agent must survive the agent's process, whose
  // end closes the job.
  if (!spec.outlives_agent) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
      return last_error("SetInformationJobObject");
  }

  // Only these three handles reach the child, although creation is asked to inherit handles.
  HANDLE inherited[] = {input.get(), out->theirs.get(), err->theirs.get()};
  AttributeList attributes(inherited);
  if (!attributes.ok()) return last_error("UpdateProcThreadAttribute");

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = out->theirs.get();
  startup.StartupInfo.hStdError = err->theirs.get();
  startup.lpAttributeList = attributes.get();
  // A process started with another user's token is placed on the interactive default desktop.
  wchar_t desktop[] = L"winsta0\\default";
  if (spec.user) startup.StartupInfo.lpDesktop = desktop;

  std::wstring line = wide_command_line(program, spec);
  // A block is built when there are additions or a user; otherwise the child gets the agent's
  // environment unchanged.
  const bool own_environment = !spec.env.empty() || spec.user;
  std::wstring environment = own_environment ? environment_block(spec) : std::wstring();
  const std::wstring folder = spec.working_dir.wstring();
  // CREATE_NO_WINDOW applies unless the spec names its own flags; a suspended start, a wide
  // environment block and the extended startup info carrying the handle list are added in every
  // case.
  const DWORD flags = spec.creation_flags.value_or(CREATE_NO_WINDOW) | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                      EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION started{};
  // The command line goes in through a mutable buffer because the call may write into it.
  const BOOL ok =
      spec.user ? CreateProcessAsUserW(spec.user->token, program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                       own_environment ? environment.data() : nullptr,
                                       folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &started)
                : CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                 own_environment ? environment.data() : nullptr,
                                 folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &started);
  if (!ok) return last_error(spec.user ? "CreateProcessAsUserW" : "CreateProcessW");
  OwnedHandle process(started.hProcess), thread(started.hThread);
  // If the job refuses the process, the still-suspended child is ended before it runs any code.
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    Error e = last_error("AssignProcessToJobObject");
    TerminateProcess(process.get(), 1);
    return e;
  }
  // The thread handle closes at return; the process keeps running.
  ResumeThread(thread.get());
  // The agent's copies of the write ends close as spawn returns, so reads see end of file once the
  // child and anything it passed them to close theirs.
  return std::unique_ptr<Child>(std::make_unique<WinChild>(strand, std::move(job), process.release(),
                                                           started.dwProcessId, out->ours.release(),
                                                           err->ours.release()));
}

// System folder first, then the Windows folder; a folder whose path does not fit in MAX_PATH is
// left out.
std::vector<fs::path> system_program_dirs() {
  std::vector<fs::path> dirs;
  wchar_t buffer[MAX_PATH];
  UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
  if (n > 0 && n < MAX_PATH) dirs.emplace_back(std::wstring(buffer, n));
  n = GetWindowsDirectoryW(buffer, MAX_PATH);
  if (n > 0 && n < MAX_PATH) dirs.emplace_back(std::wstring(buffer, n));
  return dirs;
}

// A name with no extension gets ".exe", so "cmd" gives "cmd.exe" while "setup.bat" is kept as is.
std::vector<fs::path> program_file_names(const fs::path& name) {
  if (name.has_extension()) return {name};
  fs::path exe = name;
  exe += L".exe";
  return {exe};
}

// True for anything that exists and is not a directory; the file's contents are not looked at.
bool is_program_file(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

char path_list_separator() { return ';'; }

}  // namespace process_os
}  // namespace kestrum::platform
