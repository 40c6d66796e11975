/*
 * Finds the SID of the account whose token this process runs under and returns it as SID text,
 * with each failure carrying the system's error.
 */
#include "platform/win/own_user.h"

#include <windows.h>
#include <sddl.h>

#include <vector>

#include "platform/system_error.h"

namespace kestrum::platform::win {

Result<std::wstring> own_user_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return Error::from_system(last_system_error());
  // Closes the token on every return below.
  struct TokenHandle {
    HANDLE h;
    ~TokenHandle() { CloseHandle(h); }
  } token{raw};
  DWORD size = 0;
  // This call only learns the size and fails by design; a size still 0 means even that failed.
  GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.h, TokenUser, buffer.data(), size, &size))
    return Error::from_system(last_system_error());
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return Error::from_system(last_system_error());
  // Copied before LocalFree releases the system's string.
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

}  // namespace kestrum::platform::win
