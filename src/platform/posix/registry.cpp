// The registry stand-in: a key is a folder under <root>/<hive name>, each path
// element percent-encoded; a value is a file "=<encoded name>" in its key's
// folder holding the type number (32-bit little-endian) and the bytes. Only
// the agent's user can read any of it (folders 0700, files 0600): the
// stand-in holds the same credentials as the real registry.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "platform/file_io.h"
#include "platform/paths.h"

namespace kestrum::platform::registry {

namespace fs = std::filesystem;

namespace {

// The access bit that makes an opened or created key writable; every other bit of the access mask
// is ignored.
constexpr std::uint32_t kKeySetValue = 0x0002;

std::error_code errno_error(int e) { return {e, std::system_category()}; }

// Maps each hive to its folder name under the root; a value outside the enum falls back to the
// local-machine folder.
std::string_view hive_folder(Hive hive) {
  switch (hive) {
    case Hive::ClassesRoot: return "HKEY_CLASSES_ROOT";
    case Hive::CurrentUser: return "HKEY_CURRENT_USER";
    case Hive::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case Hive::Users: return "HKEY_USERS";
    case Hive::CurrentConfig: return "HKEY_CURRENT_CONFIG";
  }
  return "HKEY_LOCAL_MACHINE";
}

// Keeps ASCII letters, digits, '_' and '-' and writes every other byte as %XX in upper-case hex,
// so "a b" becomes "a%20b". Because '=', '~', '.' and '%' are encoded, no encoded name starts with
// '=' or '~', and none can be "." or "..".
std::string encode(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' || b == '-')
      out += c;
    else
      out += fmt::format("%{:02X}", b);
  }
  return out;
}

// Reverses encode. Each % must be followed by two upper-case hex digits, and a trailing or
// malformed escape gives nullopt instead of a partial name.
std::optional<std::string> decode(std::string_view file_name) {
  std::string out;
  for (std::size_t i = 0; i < file_name.size(); ++i) {
    if (file_name[i] != '%') {
      out += file_name[i];
      continue;
    }
    if (i + 2 >= file_name.size()) return std::nullopt;
    unsigned v = 0;
    for (int k = 1; k <= 2; ++k) {
      const char h = file_name[i + k];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
      else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
      else return std::nullopt;
    }
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

// Splits a backslash-separated subkey into encoded path elements and drops empty ones, so "\A\\B\"
// gives ["A", "B"] and an empty subkey gives none.
std::vector<std::string> split_path(std::string_view subkey) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= subkey.size()) {
    const std::size_t end = std::min(subkey.find('\\', start), subkey.size());
    if (end > start) parts.push_back(encode(subkey.substr(start, end - start)));
    start = end + 1;
  }
  return parts;
}

// Names of the entries of a key folder, sorted: subkeys (folders) or values
// (files beginning with '=').
std::error_code list_entries(const fs::path& dir, bool values, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return ec;
  // An iteration error ends the listing with that error; a type-check error on a single entry only
  // leaves that entry out.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ec;
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (values) {
      if (!name.empty() && name[0] == '=' && it->is_regular_file(type_ec)) out.push_back(name);
    } else if (!name.empty() && name[0] != '=' && name[0] != '~' && it->is_directory(type_ec)) {
      out.push_back(name);
    }
  }
  // Sorting gives subkey_at and value_at a fixed index order, since the directory iterator's order
  // is unspecified.
  std::sort(out.begin(), out.end());
  return {};
}

std::error_code read_value_file(const fs::path& file, RawValue& out) {
  std::string bytes;
  if (auto ec = read_file(file, bytes)) return ec;
  // A file shorter than the four-byte type header is reported as EIO.
  if (bytes.size() < 4) return errno_error(EIO);
  std::uint32_t type = 0;
  // The type is stored little-endian: header bytes 01 00 00 00 read back as type 1.
  for (int i = 3; i >= 0; --i) type = (type << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  out.type = type;
  // In place: a value may be tens of megabytes.
  bytes.erase(0, 4);
  out.data = std::move(bytes);
  return {};
}

// Writes the bytes to a private temporary file and renames it over `file`.
std::error_code write_private_file(const fs::path& file, std::string_view bytes) {
  std::random_device rd;
  // The temporary file is '~' plus 16 random hex digits, placed in the key's own folder so the
  // rename stays on one filesystem; list_entries never lists it as a value because it lacks the
  // '=' prefix.
  const fs::path tmp = file.parent_path() / fmt::format("~{:016x}", (std::uint64_t{rd()} << 32) | rd());
  // O_EXCL refuses an existing file, and mode 0600 makes the file private from its creation.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // An interrupted write is retried, and a short write continues from where it stopped.
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return errno_error(e);
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync before rename makes the new contents durable before they replace the old file, so a
  // reader of the path sees either the old value or the new one.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return errno_error(e);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return errno_error(e);
  }
  return {};
}

}  // namespace

// The folder of an open key and whether set_value may write into it; a Key without Impl is closed,
// and every operation on it returns EBADF.
struct Key::Impl {
  fs::path dir;
  bool writable = false;
};

Key::Key() = default;
Key::Key(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Key::~Key() = default;
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;
void Key::close() { impl_.reset(); }

std::error_code Key::query_value(std::string_view name, RawValue& out) const {
  if (!impl_) return errno_error(EBADF);
  return read_value_file(impl_->dir / ("=" + encode(name)), out);
}

std::error_code Key::set_value(std::string_view name, const RawValue& value) {
  if (!impl_) return errno_error(EBADF);
  // A key opened without the set-value bit refuses writes with EACCES.
  if (!impl_->writable) return errno_error(EACCES);
  std::string bytes(4, '\0');
  // Writes the type as the four little-endian header bytes that read_value_file expects, then the
  // data.
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((value.type >> (8 * i)) & 0xFF);
  bytes += value.data;
  return write_private_file(impl_->dir / ("=" + encode(name)), bytes);
}

std::error_code Key::subkey_at(std::uint32_t index, std::optional<std::string>& name) const {
  if (!impl_) return errno_error(EBADF);
  std::vector<std::string> names;
  if (auto ec = list_entries(impl_->dir, false, names)) return ec;
  // Running past the last entry gives ENODATA, which is_no_more_items recognises as the end of an
  // enumeration.
  if (index >= names.size()) return errno_error(ENODATA);
  // A folder name that does not decode still returns success, with name set to nullopt.
  name = decode(names[index]);
  return {};
}

std::error_code Key::value_at(std::uint32_t index, std::optional<std::string>& name, RawValue& value) const {
  if (!impl_) return errno_error(EBADF);
  std::vector<std::string> names;
  if (auto ec = list_entries(impl_->dir, true, names)) return ec;
  if (index >= names.size()) return errno_error(ENODATA);
  if (auto ec = read_value_file(impl_->dir / names[index], value)) return ec;
  // The leading '=' of the value file's name is dropped before decoding.
  name = decode(std::string_view(names[index]).substr(1));
  return {};
}

// Access lists are accepted and ignored; only the closed-key check applies.
std::error_code Key::set_access_list(std::wstring_view) {
  if (!impl_) return errno_error(EBADF);
  return {};
}

bool is_no_more_items(const std::error_code& ec) {
  return ec.category() == std::system_category() && ec.value() == ENODATA;
}

bool is_key_deleted(const std::error_code& ec) {
  // A key whose folder has vanished gets ENOENT when its entries are listed or read, and this
  // matches it.
  return ec == std::errc::no_such_file_or_directory;
}

Registry::Registry() : root_(data_dir() / "registry") {}
Registry::Registry(std::filesystem::path stand_in_root) : root_(std::move(stand_in_root)) {}

std::error_code Registry::open_key(Hive hive, std::string_view subkey, std::uint32_t access, Key& out) const {
  fs::path dir = root_ / hive_folder(hive);
  for (const std::string& part : split_path(subkey)) dir /= part;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // A missing hive folder is an empty hive: its root still opens.
    if (errno == ENOENT && subkey.find_first_not_of('\\') == std::string_view::npos) {
      auto impl = std::make_unique<Key::Impl>();
      impl->dir = dir;
      out = Key(std::move(impl));
      return {};
    }
    return errno_error(errno);
  }
  // A file in place of the key folder is reported as a missing key.
  if (!S_ISDIR(st.st_mode)) return errno_error(ENOENT);
  // Read and search permission on the folder are both needed to enumerate the folder and open its
  // values.
  if (::access(dir.c_str(), R_OK | X_OK) != 0) return errno_error(errno);
  auto impl = std::make_unique<Key::Impl>();
  impl->dir = dir;
  impl->writable = (access & kKeySetValue) != 0;
  out = Key(std::move(impl));
  return {};
}

std::error_code Registry::create_key(Hive hive, std::string_view subkey, std::uint32_t access,
                                     std::optional<std::wstring_view>, Key& out,
                                     Disposition& disposition) const {
  std::error_code ec;
  // The root's parent is created with default permissions and the root itself with 0700.
  if (root_.has_parent_path()) fs::create_directories(root_.parent_path(), ec);
  if (ec) return ec;
  if (::mkdir(root_.c_str(), 0700) != 0 && errno != EEXIST) return errno_error(errno);
  fs::path dir = root_;
  bool created = false;
  std::vector<std::string> parts = split_path(subkey);
  parts.insert(parts.begin(), std::string(hive_folder(hive)));
  for (const std::string& part : parts) {
    dir /= part;
    // Only the last mkdir decides the disposition: created says whether the final element is new,
    // whatever happened to its parents.
    created = ::mkdir(dir.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) return errno_error(errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno_error(errno);
  // An existing file at the key's own path passes the mkdir loop as EEXIST and is rejected here.
  if (!S_ISDIR(st.st_mode)) return errno_error(ENOTDIR);
  auto impl = std::make_unique<Key::Impl>();
  impl->dir = dir;
  impl->writable = (access & kKeySetValue) != 0;
  out = Key(std::move(impl));
  disposition = created ? Disposition::CreatedNew : Disposition::OpenedExisting;
  return {};
}

}  // namespace kestrum::platform::registry
