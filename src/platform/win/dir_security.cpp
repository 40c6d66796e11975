#include "platform/dir_security.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "platform/win/wide.h"

namespace kestrum::platform {

namespace {

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// A descriptor made from SDDL text, freed with the object.
class Descriptor {
 public:
  explicit Descriptor(std::wstring_view sddl) {
    const std::wstring text(sddl);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &sd_, nullptr))
      error_ = last_error();
  }
  ~Descriptor() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  std::error_code error() const { return error_; }
  PSECURITY_DESCRIPTOR get() const { return sd_; }
  PSID owner() const {
    PSID sid = nullptr;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorOwner(sd_, &sid, &defaulted);
    return sid;
  }
  PACL dacl() const {
    PACL acl = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorDacl(sd_, &present, &acl, &defaulted);
    return acl;
  }
  SECURITY_INFORMATION parts() const {
    SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    if (owner() != nullptr) info |= OWNER_SECURITY_INFORMATION;
    return info;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  std::error_code error_;
};

// Administrators may take any file and give it any owner, but those rights
// are off in their token until asked for, and a file that a user planted may
// not let them in otherwise. They are on only while the owner is being set.
class OwnerPrivileges {
 public:
  OwnerPrivileges() {
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token_)) {
      token_ = nullptr;
      return;
    }
    struct {
      DWORD count;
      LUID_AND_ATTRIBUTES privileges[2];
    } wanted{2, {}};
    const wchar_t* names[] = {L"SeTakeOwnershipPrivilege", L"SeRestorePrivilege"};
    for (int i = 0; i < 2; ++i) {
      LookupPrivilegeValueW(nullptr, names[i], &wanted.privileges[i].Luid);
      wanted.privileges[i].Attributes = SE_PRIVILEGE_ENABLED;
    }
    DWORD size = sizeof previous_;
    adjusted_ = AdjustTokenPrivileges(token_, FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(&wanted), sizeof previous_,
                                      reinterpret_cast<TOKEN_PRIVILEGES*>(&previous_), &size) != FALSE;
  }
  ~OwnerPrivileges() {
    if (token_ == nullptr) return;
    if (adjusted_) AdjustTokenPrivileges(token_, FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(&previous_), 0, nullptr, nullptr);
    CloseHandle(token_);
  }
  OwnerPrivileges(const OwnerPrivileges&) = delete;
  OwnerPrivileges& operator=(const OwnerPrivileges&) = delete;

 private:
  HANDLE token_ = nullptr;
  bool adjusted_ = false;
  struct {
    DWORD count;
    LUID_AND_ATTRIBUTES privileges[2];
  } previous_{};
};

bool is_trusted_owner(PSID owner) {
  if (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return true;
  PSID installer = nullptr;
  if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer))
    return false;
  const bool same = EqualSid(owner, installer) != FALSE;
  LocalFree(installer);
  return same;
}

// Reads the descriptor of what the path names itself: a link or junction is
// not followed.
std::error_code read_descriptor(const std::filesystem::path& path, SECURITY_INFORMATION parts,
                                PSECURITY_DESCRIPTOR& sd, PSID* owner) {
  HANDLE h = CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, parts, owner, nullptr, nullptr, nullptr, &sd);
  CloseHandle(h);
  return rc == ERROR_SUCCESS ? std::error_code{} : std::error_code(static_cast<int>(rc), std::system_category());
}

}  // namespace

namespace {

// Through a handle of the object itself: a link or junction at the path is
// refused rather than followed, so that the owner and list of whatever it
// leads to (the system's own folders) are never replaced.
std::error_code set_security(const std::filesystem::path& path, const Descriptor& descriptor, bool& directory) {
  HANDLE h = CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  std::error_code ec;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    ec = last_error();
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ec = {ERROR_CANT_ACCESS_FILE, std::system_category()};
  } else {
    directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const DWORD rc = SetSecurityInfo(h, SE_FILE_OBJECT, descriptor.parts(), descriptor.owner(), nullptr,
                                     descriptor.dacl(), nullptr);
    if (rc != ERROR_SUCCESS) ec = {static_cast<int>(rc), std::system_category()};
  }
  CloseHandle(h);
  return ec;
}

std::error_code set_tree_security(const std::filesystem::path& path, const Descriptor& descriptor) {
  bool directory = false;
  if (std::error_code ec = set_security(path, descriptor, directory)) return ec;
  if (!directory) return {};
  std::error_code first;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    const std::error_code entry = set_tree_security(it->path(), descriptor);
    if (entry && !first) first = entry;
  }
  return first ? first : ec;
}

}  // namespace

std::error_code protect_path(const std::filesystem::path& path, std::wstring_view sddl) {
  const Descriptor descriptor(sddl);
  if (descriptor.error()) return descriptor.error();
  const OwnerPrivileges privileges;
  bool directory = false;
  return set_security(path, descriptor, directory);
}

std::error_code protect_tree(const std::filesystem::path& folder, std::wstring_view sddl) {
  const Descriptor descriptor(sddl);
  if (descriptor.error()) return descriptor.error();
  const OwnerPrivileges privileges;
  return set_tree_security(folder, descriptor);
}

std::error_code create_protected_folder(const std::filesystem::path& folder, std::wstring_view sddl) {
  const Descriptor descriptor(sddl);
  if (descriptor.error()) return descriptor.error();
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return ec;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  if (CreateDirectoryW(folder.c_str(), &attributes)) return {};
  const std::error_code failed = last_error();
  if (failed.value() == ERROR_ALREADY_EXISTS && std::filesystem::is_directory(folder, ec)) return {};
  return failed;
}

std::error_code owned_by_trusted(const std::filesystem::path& path, bool& trusted) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PSID owner = nullptr;
  if (std::error_code ec = read_descriptor(path, OWNER_SECURITY_INFORMATION, sd, &owner)) return ec;
  trusted = owner != nullptr && is_trusted_owner(owner);
  LocalFree(sd);
  return {};
}

std::error_code security_text(const std::filesystem::path& path, std::string& out) {
  const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (std::error_code ec = read_descriptor(path, parts, sd, nullptr)) return ec;
  LPWSTR text = nullptr;
  const BOOL ok = ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, parts, &text, nullptr);
  const std::error_code ec = ok ? std::error_code{} : last_error();
  LocalFree(sd);
  if (!ok) return ec;
  out = win::from_wide(text);
  LocalFree(text);
  return {};
}

bool process_is_elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

}  // namespace kestrum::platform
