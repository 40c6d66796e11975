/*
 * Lists the active sessions with the user logged on to each, and gets a session user's primary
 * token together with that user's environment block. The session list is copied and freed before
 * any user name is queried, and each name buffer is freed by WtsMemory. session_user_token hands
 * both the token and the environment to a UserToken, and still returns a token when the
 * environment fails.
 */
#include "platform/sessions.h"

#include <windows.h>
#include <userenv.h>
#include <wtsapi32.h>

#include "platform/system_error.h"
#include "platform/win/user_token.h"
#include "platform/win/wide.h"

namespace kestrum::platform {

namespace {

Error last_error(const char* call) {
  return Error::from_system(last_system_error()).context(std::string(call) + " failed");
}

// Frees the buffer that WTSQuerySessionInformationW allocates, on every return path of user_of.
struct WtsMemory {
  void* p = nullptr;
  ~WtsMemory() {
    if (p != nullptr) WTSFreeMemory(p);
  }
};

std::optional<std::string> user_of(DWORD session) {
  WtsMemory buffer;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName,
                                   reinterpret_cast<LPWSTR*>(&buffer.p), &bytes))
    return std::nullopt;
  // bytes counts bytes, and fewer than 2 cannot hold even one wide character.
  if (buffer.p == nullptr || bytes < 2) return std::nullopt;
  // The view is cut at the first NUL. For example, 12 bytes give 6 wide characters, "admin" and
  // its terminator, which becomes "admin".
  std::wstring_view text(static_cast<const wchar_t*>(buffer.p), bytes / 2);
  text = text.substr(0, text.find(L'\0'));
  // A session with no user name gives an empty string, which is returned as no user.
  if (text.empty()) return std::nullopt;
  return win::from_wide(text);
}

}  // namespace

Result<std::vector<ActiveSession>> active_sessions() {
  WTS_SESSION_INFOW* list = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count))
    return Error::from_system(last_system_error());
  std::vector<DWORD> ids;
  for (DWORD i = 0; i < count; ++i)
    if (list[i].State == WTSActive) ids.push_back(list[i].SessionId);
  WTSFreeMemory(list);
  std::vector<ActiveSession> out;
  // A session whose user cannot be read still appears in the list, with no user.
  for (const DWORD id : ids) out.push_back({id, user_of(id)});
  return out;
}

Result<std::shared_ptr<const UserToken>> session_user_token(std::uint32_t session_id,
                                                            std::optional<Error>& environment_error) {
  HANDLE user = nullptr;
  if (!WTSQueryUserToken(session_id, &user)) return last_error("WTSQueryUserToken");
  HANDLE primary = nullptr;
  const BOOL duplicated =
      DuplicateTokenEx(user, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &primary);
  // The error is saved and restored around CloseHandle, so last_error reports DuplicateTokenEx's
  // own failure.
  const DWORD saved = GetLastError();
  CloseHandle(user);
  SetLastError(saved);
  if (!duplicated) return last_error("DuplicateTokenEx");
  void* environment = nullptr;
  if (!CreateEnvironmentBlock(&environment, primary, FALSE)) {
    environment_error = Error::from_system(last_system_error());
    environment = nullptr;
  }
  // Returned even when the environment block failed; in that case environment is null and
  // environment_error is set.
  return std::shared_ptr<const UserToken>(std::make_shared<UserToken>(primary, environment));
}

}  // namespace kestrum::platform
