#include "platform/dir_security.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>

namespace kestrum::platform {

std::error_code protect_folder(const std::filesystem::path& folder, std::wstring_view sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring text(sddl);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return {static_cast<int>(GetLastError()), std::system_category()};
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  std::error_code ec;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    ec = {static_cast<int>(GetLastError()), std::system_category()};
  } else {
    std::wstring path = folder.wstring();
    const DWORD rc = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) ec = {static_cast<int>(rc), std::system_category()};
  }
  LocalFree(descriptor);
  return ec;
}

}  // namespace kestrum::platform
