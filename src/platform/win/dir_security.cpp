/*
 * Applies and checks owners and access lists given as SDDL text on files and folders, and reads,
 * holds and moves paths only after looking at who owns them. Each object is opened through a
 * handle on itself with reparse points not followed, so a link or junction is inspected or refused
 * rather than its target touched. A Descriptor parses the SDDL once per call, and OwnerPrivileges
 * turns on two token privileges only while protect_path or protect_tree set security. Which owners
 * pass is decided by is_trusted_owner through handle_owner, which the append file check also
 * calls.
 */
#include "platform/dir_security.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/file_io.h"

#include "platform/win/owner.h"
#include "platform/win/wide.h"

namespace kestrum::platform {

namespace {

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// A name that is taken, in the form every system reports it.
std::error_code creation_error() {
  const DWORD code = GetLastError();
  // Both codes become errc::file_exists, so callers compare against one portable value whether
  // CreateDirectoryW or a rename reported the clash.
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return std::make_error_code(std::errc::file_exists);
  return {static_cast<int>(code), std::system_category()};
}

// A descriptor made from SDDL text, freed with the object.
class Descriptor {
 public:
  // The view is copied first because the conversion needs a null-terminated string. On failure sd_
  // stays null and error_ holds the reason, so each caller checks error() before using the
  // descriptor.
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
  // Null when the SDDL has no owner part. The call's result is not checked, so a failure also
  // reads as no owner.
  PSID owner() const {
    PSID sid = nullptr;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorOwner(sd_, &sid, &defaulted);
    return sid;
  }
  // Null when the SDDL gives no DACL; the present flag is not consulted.
  PACL dacl() const {
    PACL acl = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorDacl(sd_, &present, &acl, &defaulted);
    return acl;
  }
  // The DACL is always written as protected, which cuts off entries inherited from the parent. The
  // owner is written only when the SDDL names one, so SDDL with only a D: part changes the list
  // and leaves the owner as it is.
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
  // If the token cannot be opened, token_ stays null and the destructor does nothing.
  OwnerPrivileges() {
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token_)) {
      token_ = nullptr;
      return;
    }
    // Laid out like TOKEN_PRIVILEGES but with room for two entries, so both privileges are turned
    // on in one call.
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
    // previous_ receives the earlier state of what the call changed. adjusted_ records success, so
    // the destructor restores the earlier state only after a change that succeeded.
    adjusted_ = AdjustTokenPrivileges(token_, FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(&wanted), sizeof previous_,
                                      reinterpret_cast<TOKEN_PRIVILEGES*>(&previous_), &size) != FALSE;
  }
  ~OwnerPrivileges() {
    if (token_ == nullptr) return;
    // Restores the earlier state before closing, so the privileges stay on only for this object's
    // lifetime.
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

// The account this process runs as: SYSTEM for the services, the one user
// under Wine.
bool is_process_user(PSID owner) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  // The first call only reports the size it needs. A size of zero means the query failed, and the
  // owner is then judged not to be the process user.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  bool same = false;
  if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    same = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid) != FALSE;
  CloseHandle(token);
  return same;
}

bool is_trusted_owner(PSID owner) {
  // Checked in order: LocalSystem or the Administrators group, then the process's own account,
  // then the one identifier given as text below. If that text cannot be parsed, the function
  // returns false.
  if (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return true;
  if (is_process_user(owner)) return true;
  PSID installer = nullptr;
  if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer))
    return false;
  const bool same = EqualSid(owner, installer) != FALSE;
  LocalFree(installer);
  return same;
}

// "DOMAIN\name (S-1-...)", or the identifier alone when it names no account.
std::string owner_name(PSID owner) {
  // Kept when the identifier cannot even be turned into text, so the message always names
  // something.
  std::string sid_text = "an unknown owner";
  LPWSTR text = nullptr;
  if (ConvertSidToStringSidW(owner, &text)) {
    sid_text = win::from_wide(text);
    LocalFree(text);
  }
  // The buffers are fixed at 256 characters. An account or domain that does not fit makes the
  // lookup fail, and only the identifier text is returned.
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use{};
  if (!LookupAccountSidW(nullptr, owner, name, &name_size, domain, &domain_size, &use)) return sid_text;
  // After a successful lookup, domain_size holds the domain's length. It is zero for an account
  // with no domain, which then shows as the name alone.
  std::wstring account = domain_size != 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
  return win::from_wide(account) + " (" + sid_text + ")";
}

// Owns a handle for the length of a scope. CreateFileW reports failure as INVALID_HANDLE_VALUE,
// and null is also treated as empty. The move constructor empties the source, which lets
// read_owned_file keep folder handles in a vector; there is no assignment.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = INVALID_HANDLE_VALUE; }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

using win::handle_owner;

// Reads the descriptor of what the path names itself: a link or junction is
// not followed.
std::error_code read_descriptor(const std::filesystem::path& path, SECURITY_INFORMATION parts,
                                PSECURITY_DESCRIPTOR& sd, PSID* owner) {
  // Backup semantics lets a folder be opened. Only READ_CONTROL is asked for, which is all that
  // reading the owner and list needs.
  HANDLE h = CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  // The call allocates sd, and the caller frees it with LocalFree; any owner pointer points into
  // it. Closing the handle first leaves the descriptor intact.
  const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, parts, owner, nullptr, nullptr, nullptr, &sd);
  CloseHandle(h);
  return rc == ERROR_SUCCESS ? std::error_code{} : std::error_code(static_cast<int>(rc), std::system_category());
}

}  // namespace

// The owner pointer lives inside sd, so the trust test and the name are taken before sd is freed.
// A descriptor without an owner gives trusted false and the name "no owner".
std::error_code win::handle_owner(HANDLE h, bool& trusted, std::string& name) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PSID owner = nullptr;
  const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return {static_cast<int>(rc), std::system_category()};
  trusted = owner != nullptr && is_trusted_owner(owner);
  name = owner != nullptr ? owner_name(owner) : std::string("no owner");
  LocalFree(sd);
  return {};
}

namespace {

// Through a handle of the object itself: a link or junction at the path is
// refused rather than followed, so that the owner and list of whatever it
// leads to (the system's own folders) are never replaced.
std::error_code set_security(const std::filesystem::path& path, const Descriptor& descriptor, bool& directory) {
  // The handle is opened with the rights to change both the list and the owner. The privileges the
  // callers enable are what grant these rights on an object that does not list them.
  HANDLE h = CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  std::error_code ec;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    ec = last_error();
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A reparse point is reported as ERROR_CANT_ACCESS_FILE and left unchanged. The error makes
    // set_tree_security return before it could descend.
    ec = {ERROR_CANT_ACCESS_FILE, std::system_category()};
  } else {
    directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // With no owner in the descriptor, the owner argument is null and parts() leaves the owner
    // flag out.
    const DWORD rc = SetSecurityInfo(h, SE_FILE_OBJECT, descriptor.parts(), descriptor.owner(), nullptr,
                                     descriptor.dacl(), nullptr);
    if (rc != ERROR_SUCCESS) ec = {static_cast<int>(rc), std::system_category()};
  }
  CloseHandle(h);
  return ec;
}

// Sets the folder itself first, then each entry, recursing into subfolders. A failing entry does
// not stop the walk: the first entry error is returned, otherwise any listing error. For example,
// in a folder holding a file and a junction, the folder and the file are changed and the
// junction's refusal is what returns.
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

// The SDDL is parsed before the privileges are enabled, so bad text returns without touching the
// token. The privileges stay on until the function returns.
std::error_code protect_path(const std::filesystem::path& path, std::wstring_view sddl) {
  const Descriptor descriptor(sddl);
  if (descriptor.error()) return descriptor.error();
  const OwnerPrivileges privileges;
  bool directory = false;
  return set_security(path, descriptor, directory);
}

namespace {

// Two nulls count as equal and one null as different. Entries are compared byte for byte in order,
// so the same entries in another order count as a different list.
bool same_acl(PACL a, PACL b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->AceCount != b->AceCount) return false;
  for (DWORD i = 0; i < a->AceCount; ++i) {
    void* x = nullptr;
    void* y = nullptr;
    if (!GetAce(a, i, &x) || !GetAce(b, i, &y)) return false;
    const WORD size = static_cast<ACE_HEADER*>(x)->AceSize;
    if (size != static_cast<ACE_HEADER*>(y)->AceSize || memcmp(x, y, size) != 0) return false;
  }
  return true;
}

}  // namespace

std::error_code has_protection(const std::filesystem::path& path, std::wstring_view sddl, bool& out) {
  // out is false on every error and for a reparse point, which is reported as not protected rather
  // than as an error.
  out = false;
  const Descriptor descriptor(sddl);
  if (descriptor.error()) return descriptor.error();
  Handle h(CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return last_error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return last_error();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return {};
  PSECURITY_DESCRIPTOR sd = nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  const DWORD rc = GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return {static_cast<int>(rc), std::system_category()};
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // All three must hold: the list is marked protected from inheritance, the owner matches when the
  // SDDL names one, and the entries match exactly.
  const bool protected_list = GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
  const bool same_owner = descriptor.owner() == nullptr || (owner != nullptr && EqualSid(owner, descriptor.owner()));
  out = protected_list && same_owner && same_acl(dacl, descriptor.dacl());
  LocalFree(sd);
  return {};
}

// The privileges stay on for the whole walk of the tree.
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
  // Parent folders are made with the security they inherit, and an existing parent is not an
  // error. Only the last folder gets the descriptor.
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return ec;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  // The descriptor is applied at creation, so the folder never exists with inherited rights, and
  // no privileges are needed for it. A folder that is already there fails as errc::file_exists
  // rather than being reused.
  if (CreateDirectoryW(folder.c_str(), &attributes)) return {};
  return creation_error();
}

std::error_code inspect_path(const std::filesystem::path& path, PathFacts& out) {
  // A missing path returns no error, with out as the reset left it.
  out = {};
  Handle h(CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    // Its owner may have locked even the administrators out of reading its
    // descriptor: what is there is then simply not trusted (and can still be
    // moved aside through the parent's rights).
    const DWORD attributes = code == ERROR_ACCESS_DENIED ? GetFileAttributesW(path.c_str()) : INVALID_FILE_ATTRIBUTES;
    // trusted_owner is left as the reset set it; only the kind of object and a placeholder owner
    // text are filled in.
    if (attributes == INVALID_FILE_ATTRIBUTES) return {static_cast<int>(code), std::system_category()};
    out.exists = true;
    out.link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    out.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.owner = "an owner whose name may not be read";
    return {};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return last_error();
  out.exists = true;
  out.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  out.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The owner is read through the same handle, so it belongs to the object whose attributes were
  // just read.
  return handle_owner(h.get(), out.trusted_owner, out.owner);
}

std::error_code move_aside(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING: a name taken meanwhile fails the move.
  // A junction is renamed itself, never what it leads to.
  if (MoveFileExW(from.c_str(), to.c_str(), 0)) return {};
  return creation_error();
}

std::error_code hold_path(const std::filesystem::path& path, HeldPath& out) {
  // Reset first, so a missing path returns with an empty hold and facts as reset.
  out = {.path = path};
  // Without delete sharing: while it is held nobody else can rename or
  // remove it, so the path names it until it is moved.
  const auto open = [&path](DWORD access) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  // DELETE is asked for here because move_held_aside renames through this handle.
  HANDLE h = open(DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES);
  bool owner_readable = true;
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    // Its owner may have locked even the administrators out of reading its
    // descriptor; the right to remove it comes from the folder above.
    h = open(DELETE | FILE_READ_ATTRIBUTES);
    owner_readable = false;
  }
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    // Another opener conflicts with this sharing mode; the caller gets a retryable code instead of
    // the system one.
    if (code == ERROR_SHARING_VIOLATION) return std::make_error_code(std::errc::resource_unavailable_try_again);
    return {static_cast<int>(code), std::system_category()};
  }
  // From here the handle is closed on every return. Only on success is it passed to out.hold,
  // which keeps it open for move_held_aside.
  std::shared_ptr<void> held(h, CloseHandle);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return last_error();
  out.facts.exists = true;
  out.facts.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  out.facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!owner_readable)
    out.facts.owner = "an owner whose name may not be read";
  else if (std::error_code ec = handle_owner(h, out.facts.trusted_owner, out.facts.owner))
    return ec;
  out.hold = std::move(held);
  return {};
}

std::error_code move_held_aside(const HeldPath& held, const std::filesystem::path& to) {
  // An empty hold, as hold_path leaves it for a missing path, is reported as no such file.
  if (!held.hold) return std::make_error_code(std::errc::no_such_file_or_directory);
  // A full path: a relative one would be taken from the process's current
  // folder, not from the object's own.
  std::error_code ec;
  const std::wstring name = std::filesystem::absolute(to, ec).wstring();
  if (ec) return ec;
  // FileNameLength is in bytes, not characters. The vector is zero-filled, so whatever follows the
  // copied name in the buffer is zero.
  const std::size_t name_bytes = name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = FALSE;  // a name taken meanwhile fails the move
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, name.c_str(), name_bytes);
  // The rename goes through the handle that hold_path opened with DELETE, so the object renamed is
  // the one inspected, whatever now stands at its old path.
  if (SetFileInformationByHandle(static_cast<HANDLE>(held.hold.get()), FileRenameInfo, info,
                                 static_cast<DWORD>(buffer.size())))
    return {};
  return creation_error();
}

std::shared_ptr<void> order_takes(const std::filesystem::path&, std::chrono::milliseconds, std::chrono::milliseconds) {
  return nullptr;
}

std::error_code read_owned_file(const std::filesystem::path& path, std::uint64_t max_bytes, Vouch vouch,
                                OwnedRead& out) {
  // A refusal returns no error, with out.refused set and out.trusted not set, so callers check the
  // fields as well as the code.
  out = {};
  // An empty owner: a link or junction.
  const auto refuse = [&out](const std::filesystem::path& p, std::string owner) {
    out.refused = p;
    out.refused_link = owner.empty();
    out.refused_owner = std::move(owner);
    return std::error_code{};
  };
  // Folders are held without delete sharing (and with a listing right, the
  // sharing being enforced only for a handle with data access), so none of
  // them can be renamed or replaced while the file is opened in them.
  const auto failed = [&out] {
    const DWORD code = GetLastError();
    // missing lets the caller tell an absent path from other failures, which all return the system
    // code.
    out.missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return std::error_code(static_cast<int>(code), std::system_category());
  };
  std::vector<Handle> held;
  if (vouch == Vouch::FileAndFolders) {
    std::filesystem::path walked;
    // Example: C:\data\app\cfg.txt splits into C:, \, data, app and cfg.txt. The file name is
    // dropped and C: alone is skipped, so C:\, C:\data and C:\data\app are opened and checked in
    // that order.
    std::vector<std::filesystem::path> parts(path.begin(), path.end());
    // An empty path has no file to read.
    if (parts.empty()) return {ERROR_FILE_NOT_FOUND, std::system_category()};
    parts.pop_back();
    for (const std::filesystem::path& part : parts) {
      walked /= part;
      // "C:" alone names the drive's current folder, not its root.
      if (walked == walked.root_name()) continue;
      Handle h(CreateFileW(walked.c_str(), FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (!h.valid()) return failed();
      BY_HANDLE_FILE_INFORMATION info{};
      if (!GetFileInformationByHandle(h.get(), &info)) return last_error();
      if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return refuse(walked, std::string());
      // A plain file in the middle of the path is reported as a missing path.
      if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return {ERROR_PATH_NOT_FOUND, std::system_category()};
      bool trusted = false;
      std::string owner;
      if (std::error_code ec = handle_owner(h.get(), trusted, owner)) return ec;
      if (!trusted) return refuse(walked, std::move(owner));
      // Each checked folder stays open until the function returns, so what was checked still holds
      // while the file is opened and read.
      held.push_back(std::move(h));
    }
  }
  // Only read sharing is allowed, so nobody can write to the file while it is being read.
  Handle file(CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return failed();
  BY_HANDLE_FILE_INFORMATION info{};
  // A pipe or device, or a file whose information cannot be read, counts as not a regular file.
  if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info))
    return FileRefusal::not_regular_file;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return refuse(path, std::string());
  bool trusted = false;
  std::string owner;
  if (std::error_code ec = handle_owner(file.get(), trusted, owner)) return ec;
  if (!trusted) return refuse(path, std::move(owner));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileRefusal::not_regular_file;
  // The size from the file's metadata is checked first; for example, a high part of 1 and a low
  // part of 0 make 4294967296 bytes. The loop below checks again as bytes arrive.
  if ((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow) > max_bytes)
    return FileRefusal::too_large;
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return last_error();
    if (n == 0) break;
    // Refuses as soon as the total would pass max_bytes, so no more than that is ever held.
    if (bytes.size() + n > max_bytes) return FileRefusal::too_large;
    bytes.append(buffer, n);
  }
  out.bytes = std::move(bytes);
  // trusted is set only once every check has passed and the whole file has been read.
  out.trusted = true;
  return {};
}

// Gives the owner and list of the object itself as SDDL text; a link is not followed.
std::error_code security_text(const std::filesystem::path& path, std::string& out) {
  const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (std::error_code ec = read_descriptor(path, parts, sd, nullptr)) return ec;
  LPWSTR text = nullptr;
  const BOOL ok = ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, parts, &text, nullptr);
  const std::error_code ec = ok ? std::error_code{} : last_error();
  LocalFree(sd);
  // sd is freed before the conversion's result is acted on, on success and failure alike.
  if (!ok) return ec;
  out = win::from_wide(text);
  LocalFree(text);
  return {};
}

// Returns false when the token cannot be opened or queried, the same as when it is not elevated.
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
