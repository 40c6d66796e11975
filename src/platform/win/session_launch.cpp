/*
 * Starts a program as the user logged on to a given session, on that user's visible desktop, and
 * lists the active sessions. launch_in_session turns the session's user token into a primary
 * token, builds that user's environment and creates the process. It returns an object that owns
 * the process handle and can tell whether the process has exited. A failed environment is not
 * fatal: the error is recorded in environment_error and the process inherits the caller's
 * environment.
 */
#include "platform/session_launch.h"

#include <windows.h>

#include <userenv.h>
#include <wtsapi32.h>

#include "platform/system_error.h"

namespace kestrum::platform {

namespace {

Error failed() { return Error::from_system(last_system_error()); }

class WinSessionProcess final : public SessionProcess {
 public:
  explicit WinSessionProcess(HANDLE h) : handle_(h) {}
  ~WinSessionProcess() override { CloseHandle(handle_); }
  // A zero timeout only polls. A timeout and a failed wait both read as still running.
  bool has_exited() override { return WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; }

 private:
  HANDLE handle_;
};

}  // namespace

Result<SessionLaunch> launch_in_session(const std::filesystem::path& program, std::uint32_t session_id) {
  HANDLE user = nullptr;
  // Fails when the session has no logged-on user, among other cases.
  if (!WTSQueryUserToken(session_id, &user)) return failed();
  HANDLE token = nullptr;
  const BOOL duplicated = DuplicateTokenEx(user, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &token);
  // The error is read before CloseHandle, which may change it, so the failure reported is the
  // duplication's own.
  const DWORD duplicate_error = GetLastError();
  CloseHandle(user);
  if (!duplicated) return Error::from_system({static_cast<int>(duplicate_error), std::system_category()});

  SessionLaunch launch;
  void* environment = nullptr;
  if (!CreateEnvironmentBlock(&environment, token, FALSE)) {
    launch.environment_error = last_system_error();
    environment = nullptr;
  }
  std::wstring application = program.wstring();
  // The user's own desktop: without it a program started by a service lands
  // on the service's invisible window station.
  wchar_t desktop[] = L"winsta0\\default";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktop;
  PROCESS_INFORMATION info{};
  // CREATE_UNICODE_ENVIRONMENT is set only when there is a block, because CreateEnvironmentBlock
  // produces wide strings.
  const DWORD flags = CREATE_NEW_CONSOLE | (environment ? CREATE_UNICODE_ENVIRONMENT : 0);
  const BOOL created = CreateProcessAsUserW(token, application.c_str(), nullptr, nullptr, nullptr, FALSE, flags,
                                            environment, nullptr, &startup, &info);
  const DWORD create_error = GetLastError();
  if (environment) DestroyEnvironmentBlock(environment);
  CloseHandle(token);
  if (!created) return Error::from_system({static_cast<int>(create_error), std::system_category()});
  // Only the process handle is kept. The thread handle is closed at once because nothing uses it.
  CloseHandle(info.hThread);
  launch.process = std::make_unique<WinSessionProcess>(info.hProcess);
  return launch;
}

Result<std::vector<std::uint32_t>> active_session_ids() {
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  // The arguments are reserved 0 and version 1. The array is freed with WTSFreeMemory once the
  // active ids are copied out.
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) return failed();
  std::vector<std::uint32_t> ids;
  for (DWORD i = 0; i < count; ++i)
    if (sessions[i].State == WTSActive) ids.push_back(sessions[i].SessionId);
  WTSFreeMemory(sessions);
  return ids;
}

}  // namespace kestrum::platform
