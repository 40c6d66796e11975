// The owners this system's side trusts, shared by its file facilities.
#pragma once

#include <windows.h>

#include <string>
#include <system_error>

namespace kestrum::platform::win {

// The owner of what the handle (opened with READ_CONTROL) holds: whether it
// is SYSTEM, Administrators, TrustedInstaller or this process's account, and
// its name as the system gives it.
std::error_code handle_owner(HANDLE h, bool& trusted, std::string& name);

}  // namespace kestrum::platform::win
