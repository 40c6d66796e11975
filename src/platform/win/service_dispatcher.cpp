#include "platform/service_dispatcher.h"

#include <windows.h>

#include <vector>

#include "platform/system_error.h"

namespace kestrum::platform {

Status run_service_dispatcher(const std::wstring& service_name, ServiceMain entry) {
  std::wstring name = service_name;
  SERVICE_TABLE_ENTRYW table[] = {
      {name.data(), reinterpret_cast<LPSERVICE_MAIN_FUNCTIONW>(entry)},
      {nullptr, nullptr},
  };
  if (!StartServiceCtrlDispatcherW(table)) return Error::from_system(last_system_error());
  return {};
}

}  // namespace kestrum::platform
