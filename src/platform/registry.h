// The Windows registry: read keys and values under the five root hives, create
// keys and write values under HKEY_LOCAL_MACHINE. Windows uses the machine's
// registry in its 64-bit view. Elsewhere a stand-in keeps keys as folders and
// values as files under a root folder (data_dir()/registry unless the caller
// names another), so that the Linux build and the tests can hold an identity;
// it stores access lists nowhere and compares names case-sensitively.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrum::platform::registry {

enum class Hive : std::uint8_t { ClassesRoot, CurrentUser, LocalMachine, Users, CurrentConfig };

// The registry's own type numbers.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

// Access rights, as the registry numbers them.
inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kKeyAllAccess = 0xF003F;

// A value as stored: its type number and its bytes (text values in UTF-16LE).
struct RawValue {
  std::uint32_t type = kRegNone;
  std::string data;

  bool operator==(const RawValue&) const = default;
};

// The text of a REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ value: UTF-16 converted
// with unpaired surrogates replaced, trailing NULs removed, and in
// REG_MULTI_SZ each NUL between the strings turned into a line feed. Nothing
// for every other type.
std::optional<std::string> value_text(const RawValue& value);

// A REG_SZ value: the UTF-16LE text and one terminating NUL.
RawValue string_value(std::string_view text);
// A REG_DWORD value.
RawValue dword_value(std::uint32_t number);

// UTF-16LE bytes as UTF-8: an odd last byte is ignored, unpaired surrogates
// become U+FFFD, NULs are kept.
std::string utf16le_text(std::string_view bytes);

// The end of an enumeration by index.
bool is_no_more_items(const std::error_code& ec);
// The key was deleted while it was open (the stand-in: its folder is gone).
bool is_key_deleted(const std::error_code& ec);

enum class Disposition { CreatedNew, OpenedExisting };

// An open key; closed exactly once, when dropped or by close().
class Key {
 public:
  struct Impl;
  Key();
  explicit Key(std::unique_ptr<Impl> impl);
  ~Key();
  Key(Key&&) noexcept;
  Key& operator=(Key&&) noexcept;

  bool is_open() const { return impl_ != nullptr; }
  void close();

  // "" names the key's default value.
  std::error_code query_value(std::string_view name, RawValue& out) const;
  // One write: a concurrent reader sees either the old value or the new one.
  std::error_code set_value(std::string_view name, const RawValue& value);

  // The entries at `index` as the registry numbers them; is_no_more_items()
  // past the last. A name that is not valid UTF-16 comes back as nothing.
  std::error_code subkey_at(std::uint32_t index, std::optional<std::string>& name) const;
  std::error_code value_at(std::uint32_t index, std::optional<std::string>& name, RawValue& value) const;

  // Replaces the key's access list (SDDL) with a protected one.
  std::error_code set_access_list(std::wstring_view sddl);

 private:
  std::unique_ptr<Impl> impl_;
};

class Registry {
 public:
  // The machine's registry (the stand-in under data_dir()/registry).
  Registry();
  // The stand-in under `stand_in_root`; Windows ignores the folder.
  explicit Registry(std::filesystem::path stand_in_root);

  // Opens `subkey` (backslash-separated; "" for the hive's root) with `access`.
  std::error_code open_key(Hive hive, std::string_view subkey, std::uint32_t access, Key& out) const;

  // Creates or opens `subkey` with `access`, non-volatile. A key created
  // anew gets `sddl` as its access list when one is given; an existing key
  // keeps its own.
  std::error_code create_key(Hive hive, std::string_view subkey, std::uint32_t access,
                             std::optional<std::wstring_view> sddl, Key& out,
                             Disposition& disposition) const;

  const std::filesystem::path& stand_in_root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace kestrum::platform::registry
