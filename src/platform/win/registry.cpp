/*
 * Opens, creates and reads registry keys through the Windows API, always in the 64-bit view, and
 * reports failures as system-category error_codes. Registry hands out Key objects whose Impl owns
 * the HKEY, and each Key method answers a closed or empty key with ERROR_INVALID_HANDLE. Subkeys
 * and values are enumerated by index through subkey_at and value_at until is_no_more_items holds
 * for the returned code. Access lists come in as SDDL text, parsed by Descriptor, which must live
 * until the call that uses it returns.
 */
#include "platform/registry.h"

#include <windows.h>
#include <sddl.h>

#include <vector>

#include "platform/win/wide.h"

namespace kestrum::platform::registry {

namespace {

std::error_code win_error(LSTATUS rc) { return {static_cast<int>(rc), std::system_category()}; }

// A hive value outside the listed ones falls back to HKEY_LOCAL_MACHINE.
HKEY root_of(Hive hive) {
  switch (hive) {
    case Hive::ClassesRoot: return HKEY_CLASSES_ROOT;
    case Hive::CurrentUser: return HKEY_CURRENT_USER;
    case Hive::LocalMachine: return HKEY_LOCAL_MACHINE;
    case Hive::Users: return HKEY_USERS;
    case Hive::CurrentConfig: return HKEY_CURRENT_CONFIG;
  }
  return HKEY_LOCAL_MACHINE;
}

// A security descriptor made from SDDL, freed once.
class Descriptor {
 public:
  // On failure sd_ stays null and the system's error is returned.
  std::error_code parse(std::wstring_view sddl) {
    const std::wstring text(sddl);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &sd_, nullptr))
      return win_error(static_cast<LSTATUS>(GetLastError()));
    return {};
  }
  ~Descriptor() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// Longest value name the registry allows, plus its NUL.
constexpr DWORD kValueNameUnits = 16384;
// Subkey names are read into a buffer of this many UTF-16 units.
constexpr DWORD kKeyNameUnits = 2048;

}  // namespace

struct Key::Impl {
  HKEY handle = nullptr;
  // The last error survives the close, so dropping a key does not change the code a caller is
  // about to read.
  ~Impl() {
    if (handle != nullptr) {
      const DWORD saved = GetLastError();
      RegCloseKey(handle);
      SetLastError(saved);
    }
  }
};

Key::Key() = default;
Key::Key(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Key::~Key() = default;
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;
// Closes the handle at once; every later call on this key returns ERROR_INVALID_HANDLE.
void Key::close() { impl_.reset(); }

std::error_code Key::query_value(std::string_view name, RawValue& out) const {
  if (!impl_) return win_error(ERROR_INVALID_HANDLE);
  const std::wstring wname = win::to_wide(name);
  // Read into the string kept, not copied into it: a value may be tens of
  // megabytes.
  std::string data(256, '\0');
  // On ERROR_MORE_DATA, size holds the bytes needed; the buffer grows to that, or doubles when the
  // report is not larger. A 1000-byte value takes two calls: 256 bytes, then 1000.
  for (;;) {
    DWORD type = 0;
    auto size = static_cast<DWORD>(data.size());
    const LSTATUS rc =
        RegQueryValueExW(impl_->handle, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc == ERROR_MORE_DATA) {
      data.resize(size > data.size() ? size : data.size() * 2);
      continue;
    }
    if (rc != ERROR_SUCCESS) return win_error(rc);
    out.type = type;
    // Trimmed to the bytes the call actually wrote.
    data.resize(size);
    out.data = std::move(data);
    return {};
  }
}

std::error_code Key::set_value(std::string_view name, const RawValue& value) {
  if (!impl_) return win_error(ERROR_INVALID_HANDLE);
  const std::wstring wname = win::to_wide(name);
  const LSTATUS rc =
      RegSetValueExW(impl_->handle, wname.c_str(), 0, value.type,
                     reinterpret_cast<const BYTE*>(value.data.data()), static_cast<DWORD>(value.data.size()));
  return rc == ERROR_SUCCESS ? std::error_code{} : win_error(rc);
}

std::error_code Key::subkey_at(std::uint32_t index, std::optional<std::string>& name) const {
  if (!impl_) return win_error(ERROR_INVALID_HANDLE);
  // len holds the buffer size going in and the name's length without its NUL coming out.
  std::vector<wchar_t> buf(kKeyNameUnits);
  DWORD len = kKeyNameUnits;
  const LSTATUS rc = RegEnumKeyExW(impl_->handle, index, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return win_error(rc);
  // If the strict conversion yields nothing, `name` is left empty while the call still reports
  // success.
  name = win::from_wide_strict({buf.data(), len});
  return {};
}

std::error_code Key::value_at(std::uint32_t index, std::optional<std::string>& name, RawValue& value) const {
  if (!impl_) return win_error(ERROR_INVALID_HANDLE);
  std::vector<wchar_t> name_buf(kValueNameUnits);
  std::string data(256, '\0');  // as query_value does
  for (;;) {
    // Both lengths are reset on every pass because the call overwrites them.
    DWORD name_len = kValueNameUnits;
    DWORD type = 0;
    auto size = static_cast<DWORD>(data.size());
    const LSTATUS rc = RegEnumValueW(impl_->handle, index, name_buf.data(), &name_len, nullptr, &type,
                                     reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc == ERROR_MORE_DATA) {
      data.resize(size > data.size() ? size : data.size() * 2);
      continue;
    }
    if (rc != ERROR_SUCCESS) return win_error(rc);
    name = win::from_wide_strict({name_buf.data(), name_len});
    value.type = type;
    data.resize(size);
    value.data = std::move(data);
    return {};
  }
}

// Replaces only the access list and marks it protected, so entries from the parent key are no
// longer inherited.
std::error_code Key::set_access_list(std::wstring_view sddl) {
  if (!impl_) return win_error(ERROR_INVALID_HANDLE);
  Descriptor sd;
  if (auto ec = sd.parse(sddl)) return ec;
  const LSTATUS rc = RegSetKeySecurity(
      impl_->handle, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd.get());
  return rc == ERROR_SUCCESS ? std::error_code{} : win_error(rc);
}

// True for the code subkey_at and value_at return once the index passes the last item, which ends
// an enumeration.
bool is_no_more_items(const std::error_code& ec) {
  return ec.category() == std::system_category() && ec.value() == ERROR_NO_MORE_ITEMS;
}

bool is_key_deleted(const std::error_code& ec) {
  return ec.category() == std::system_category() && ec.value() == ERROR_KEY_DELETED;
}

Registry::Registry() = default;
Registry::Registry(std::filesystem::path stand_in_root) : root_(std::move(stand_in_root)) {}

std::error_code Registry::open_key(Hive hive, std::string_view subkey, std::uint32_t access, Key& out) const {
  const std::wstring path = win::to_wide(subkey);
  HKEY handle = nullptr;
  // KEY_WOW64_64KEY is always added, so a 32-bit build sees the same keys as a 64-bit one; `out`
  // is replaced only on success.
  const LSTATUS rc = RegOpenKeyExW(root_of(hive), path.c_str(), 0, access | KEY_WOW64_64KEY, &handle);
  if (rc != ERROR_SUCCESS) return win_error(rc);
  auto impl = std::make_unique<Key::Impl>();
  impl->handle = handle;
  out = Key(std::move(impl));
  return {};
}

std::error_code Registry::create_key(Hive hive, std::string_view subkey, std::uint32_t access,
                                     std::optional<std::wstring_view> sddl, Key& out,
                                     Disposition& disposition) const {
  Descriptor sd;
  SECURITY_ATTRIBUTES sa{};
  SECURITY_ATTRIBUTES* psa = nullptr;
  // Without SDDL no attributes are passed and the key gets default security; a descriptor only
  // shapes a key this call creates.
  if (sddl) {
    if (auto ec = sd.parse(*sddl)) return ec;
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = sd.get();
    sa.bInheritHandle = FALSE;
    psa = &sa;
  }
  const std::wstring path = win::to_wide(subkey);
  HKEY handle = nullptr;
  DWORD disp = 0;
  // REG_OPTION_NON_VOLATILE keeps the key across restarts.
  const LSTATUS rc = RegCreateKeyExW(root_of(hive), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     access | KEY_WOW64_64KEY, psa, &handle, &disp);
  if (rc != ERROR_SUCCESS) return win_error(rc);
  auto impl = std::make_unique<Key::Impl>();
  impl->handle = handle;
  out = Key(std::move(impl));
  // Any disposition other than REG_CREATED_NEW_KEY is reported as an existing key.
  disposition = disp == REG_CREATED_NEW_KEY ? Disposition::CreatedNew : Disposition::OpenedExisting;
  return {};
}

}  // namespace kestrum::platform::registry
