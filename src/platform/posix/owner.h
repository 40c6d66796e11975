// The owners this system's side trusts, shared by its file facilities.
#pragma once

#include <sys/types.h>

namespace kestrum::platform::posix {

// Root, or the account this process runs as.
bool trusted_uid(uid_t uid);

}  // namespace kestrum::platform::posix
