#pragma once

#include <string>

#include "platform/error.h"

namespace kestrum::platform {

// The entry the Service Control Manager calls on its own thread once the
// dispatcher runs. It receives the service's launch arguments.
using ServiceMain = void (*)(int argc, wchar_t** argv);

// Hands the calling thread to the Service Control Manager's dispatcher for
// one own-process service and blocks until that service has stopped. From a
// console (no Service Control Manager talking to this process) it fails with
// the system's error.
Status run_service_dispatcher(const std::wstring& service_name, ServiceMain entry);

}  // namespace kestrum::platform
