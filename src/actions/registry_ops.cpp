#include "actions/registry_ops.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "core/logging.h"
#include "platform/blocking.h"
#include "platform/system_error.h"

namespace kestrum::registry_ops {

namespace reg = platform::registry;

namespace {

constexpr std::string_view kTarget = "kestrum_agent::registry_ops::windows";

struct HiveName {
  std::string_view long_name;
  std::string_view short_name;
  reg::Hive hive;
};

constexpr std::array<HiveName, 5> kHives{{
    {"HKEY_LOCAL_MACHINE", "HKLM", reg::Hive::LocalMachine},
    {"HKEY_CURRENT_USER", "HKCU", reg::Hive::CurrentUser},
    {"HKEY_CLASSES_ROOT", "HKCR", reg::Hive::ClassesRoot},
    {"HKEY_USERS", "HKU", reg::Hive::Users},
    {"HKEY_CURRENT_CONFIG", "HKCC", reg::Hive::CurrentConfig},
}};

// The registry's own type number above which no type exists.
constexpr std::uint32_t kLastKnownType = 11;

// System codes the walk gives to entries it cannot show: a subkey name or a
// value name that is not valid UTF-16, a type the registry does not define.
const std::error_code kBadKeyName{9, std::system_category()};
const std::error_code kBadValueName{13, std::system_category()};
const std::error_code kUnsupportedType{222, std::system_category()};

// The upper-case form of the text under the full Unicode mapping, as far as
// it can matter here: only ASCII can match a hive name, so a character whose
// upper case holds anything else is kept as it is (it can never match).
std::string upper_case(std::string_view text) {
  // Characters whose full upper-case mapping is ASCII letters only.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kSpecial{{
      {"\xC4\xB1", "I"},        // U+0131 dotless i
      {"\xC5\xBF", "S"},        // U+017F long s
      {"\xC3\x9F", "SS"},       // U+00DF sharp s
      {"\xEF\xAC\x80", "FF"},   // U+FB00
      {"\xEF\xAC\x81", "FI"},   // U+FB01
      {"\xEF\xAC\x82", "FL"},   // U+FB02
      {"\xEF\xAC\x83", "FFI"},  // U+FB03
      {"\xEF\xAC\x84", "FFL"},  // U+FB04
      {"\xEF\xAC\x85", "ST"},   // U+FB05
      {"\xEF\xAC\x86", "ST"},   // U+FB06
  }};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
      ++i;
      continue;
    }
    bool mapped = false;
    for (const auto& [from, to] : kSpecial) {
      if (text.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        mapped = true;
        break;
      }
    }
    if (!mapped) out += text[i++];
  }
  return out;
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

template <typename N>
N little_endian(std::string_view bytes) {
  N n = 0;
  for (std::size_t i = sizeof(N); i-- > 0;) n = static_cast<N>((n << 8) | static_cast<unsigned char>(bytes[i]));
  return n;
}

std::string os_text(const std::error_code& ec) { return platform::system_error_text(ec); }

protocol::RegistryResultPayload failure(protocol::Uuid id, std::string error) {
  protocol::RegistryResultPayload result;
  result.operation_id = id;
  result.success = false;
  result.error = std::move(error);
  return result;
}

std::vector<protocol::RegistryKeyEntry> enumerate_keys(const reg::Key& key, std::string_view path) {
  const std::string prefix = display_path(path);
  std::vector<protocol::RegistryKeyEntry> keys;
  walk_entries(
      [&](std::uint32_t index) -> std::error_code {
        std::optional<std::string> name;
        if (auto ec = key.subkey_at(index, name)) return ec;
        if (!name) return kBadKeyName;
        keys.push_back({*name, fmt::format("{}\\{}", prefix, *name)});
        return {};
      },
      [&](const std::error_code& ec) {
        logging::warn(kTarget, "Error enumerating key under '{}': {}", path, os_text(ec));
      });
  return keys;
}

std::vector<protocol::RegistryValueEntry> enumerate_values(const reg::Key& key) {
  std::vector<protocol::RegistryValueEntry> values;
  walk_entries(
      [&](std::uint32_t index) -> std::error_code {
        std::optional<std::string> name;
        reg::RawValue raw;
        if (auto ec = key.value_at(index, name, raw)) return ec;
        if (!name) return kBadValueName;
        if (raw.type > kLastKnownType) return kUnsupportedType;
        auto [type, text] = format_registry_value(std::move(raw));
        values.push_back({*name, std::move(type), std::move(text)});
        return {};
      },
      [](const std::error_code&) {});
  return values;
}

}  // namespace

Result<RegistryPath> parse_registry_path(std::string_view path) {
  const std::size_t slash = path.find('\\');
  const std::string_view hive_part = path.substr(0, slash);
  const std::string upper = upper_case(hive_part);
  for (const HiveName& h : kHives) {
    if (upper == h.long_name || upper == h.short_name)
      return RegistryPath{h.hive, slash == std::string_view::npos ? std::string() : std::string(path.substr(slash + 1))};
  }
  return Error(fmt::format("Unknown hive: {}", hive_part));
}

std::string display_path(std::string_view path) {
  for (const HiveName& h : kHives) {
    if (starts_with_ascii_nocase(path, h.long_name) && path.size() > h.long_name.size() &&
        path[h.long_name.size()] == '\\')
      return fmt::format("{}{}", h.short_name, path.substr(h.long_name.size()));
  }
  return std::string(path);
}

std::pair<std::string, protocol::DataText> format_registry_value(reg::RawValue value) {
  const std::string_view data = value.data;
  switch (value.type) {
    case reg::kRegNone:
      return {"REG_NONE", ""};
    case reg::kRegSz:
    case reg::kRegExpandSz: {
      std::string text = reg::utf16le_text(data);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      return {value.type == reg::kRegSz ? "REG_SZ" : "REG_EXPAND_SZ", std::move(text)};
    }
    case reg::kRegBinary:
      return {"REG_BINARY", protocol::DataText::hex_of(std::move(value.data))};
    case reg::kRegDword: {
      if (data.size() < 4) return {"REG_DWORD", "(invalid)"};
      const auto n = little_endian<std::uint32_t>(data);
      return {"REG_DWORD", fmt::format("0x{:08X} ({})", n, n)};
    }
    case reg::kRegMultiSz: {
      const std::string text = reg::utf16le_text(data);
      std::string joined;
      std::size_t start = 0;
      while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        if (end > start) {
          if (!joined.empty()) joined += " | ";
          joined.append(text, start, end - start);
        }
        start = end + 1;
      }
      return {"REG_MULTI_SZ", std::move(joined)};
    }
    case reg::kRegQword: {
      if (data.size() < 8) return {"REG_QWORD", "(invalid)"};
      const auto n = little_endian<std::uint64_t>(data);
      return {"REG_QWORD", fmt::format("0x{:016X} ({})", n, n)};
    }
    default:
      return {fmt::format("REG_UNKNOWN({})", value.type), protocol::DataText::hex_of(std::string(data.substr(0, 32)))};
  }
}

void walk_entries(const std::function<std::error_code(std::uint32_t index)>& entry_at,
                  const std::function<void(const std::error_code&)>& on_failure) {
  std::uint32_t failures_in_a_row = 0;
  for (std::uint32_t index = 0;; ++index) {
    const std::error_code ec = entry_at(index);
    if (!ec) {
      failures_in_a_row = 0;
      continue;
    }
    if (reg::is_no_more_items(ec)) return;
    on_failure(ec);
    if (reg::is_key_deleted(ec) || ++failures_in_a_row >= kMaxFailuresInARow) return;
  }
}

protocol::RegistryResultPayload registry_operation(const reg::Registry& registry, protocol::Uuid operation_id,
                                                   std::string_view operation_type, std::string_view path,
                                                   const std::optional<std::string>& value_name) {
  enum class Op { Keys, Values, Read };
  Op op;
  if (operation_type == "enumerate_keys")
    op = Op::Keys;
  else if (operation_type == "enumerate_values")
    op = Op::Values;
  else if (operation_type == "read_value")
    op = Op::Read;
  else
    return failure(operation_id, fmt::format("Unknown operation type: {}", operation_type));

  Result<RegistryPath> parsed = parse_registry_path(path);
  if (!parsed) return failure(operation_id, parsed.error().message());
  reg::Key key;
  if (auto ec = registry.open_key(parsed->hive, parsed->subkey, reg::kKeyRead, key))
    return failure(operation_id, fmt::format("Failed to open key '{}': {}", path, os_text(ec)));

  protocol::RegistryResultPayload result;
  result.operation_id = operation_id;
  result.success = true;
  switch (op) {
    case Op::Keys:
      result.keys = enumerate_keys(key, path);
      break;
    case Op::Values:
      result.values = enumerate_values(key);
      break;
    case Op::Read: {
      const std::string name = value_name.value_or("");
      reg::RawValue raw;
      std::error_code ec = key.query_value(name, raw);
      if (!ec && raw.type > kLastKnownType) ec = kUnsupportedType;
      if (ec) return failure(operation_id, fmt::format("Failed to read value '{}' at '{}': {}", name, path, os_text(ec)));
      auto [type, text] = format_registry_value(std::move(raw));
      result.value = protocol::RegistryValueEntry{name, std::move(type), std::move(text)};
      break;
    }
  }
  return result;
}

boost::asio::awaitable<protocol::RegistryResultPayload> run_registry_operation(
    protocol::Uuid operation_id, std::string operation_type, std::string path,
    std::optional<std::string> value_name) {
  // (A named lambda: GCC 12 destroys a temporary inside a co_await
  // expression twice.)
  auto work = [operation_id, operation_type = std::move(operation_type), path = std::move(path),
               value_name = std::move(value_name)] {
    const reg::Registry registry;
    return registry_operation(registry, operation_id, operation_type, path, value_name);
  };
  co_return co_await platform::run_blocking(std::move(work));
}

}  // namespace kestrum::registry_ops
