// The account this process runs as, for access lists that name it.
#pragma once

#include <string>

#include "platform/error.h"

namespace kestrum::platform::win {

// The user of the process's token, in SID text form ("S-1-5-18" for the
// services).
Result<std::wstring> own_user_sid();

}  // namespace kestrum::platform::win
