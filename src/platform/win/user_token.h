// A user's logon token as the runner needs it to start a process in that
// user's session. Made by the sessions facility; both members are owned.
#pragma once

#include <windows.h>

namespace kestrum::platform {

struct UserToken {
  // `token`: a primary token; `environment`: from CreateEnvironmentBlock, or
  // null for the agent's own environment.
  UserToken(HANDLE token, void* environment) noexcept : token(token), environment(environment) {}
  ~UserToken();
  UserToken(const UserToken&) = delete;
  UserToken& operator=(const UserToken&) = delete;

  HANDLE token;
  void* environment;
};

}  // namespace kestrum::platform
