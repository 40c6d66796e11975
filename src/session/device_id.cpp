/*
 * Works out the device identifier in a fixed order: the machine GUID from the registry, else the
 * id kept in the file under ProgramData, else a new random version 4 UUID written to that file.
 * system_device_id_sources binds the real registry reader and folder. resolve_device_id takes the
 * sources as a parameter, so other readers and folders can be passed in. Every failure along the
 * way moves on to the next source, or only logs, so the function always returns an id.
 */
#include "session/device_id.h"

#include <random>
#include <system_error>

#include "core/logging.h"
#include "platform/env.h"
#include "platform/file_io.h"
#include "platform/program_data.h"
#include "platform/registry.h"
#include "platform/system_error.h"
#include "platform/utf8.h"
#include "protocol/uuid.h"

namespace kestrum {

namespace {

constexpr std::string_view kTarget = "kestrum_agent::device_id";

// Strips leading and trailing whitespace; for example "  ab\n" gives "ab", and a string of only
// whitespace gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

std::optional<std::string> registry_machine_guid() {
  namespace reg = platform::registry;
  reg::Registry registry;
  reg::Key key;
  // A nonzero result from opening the key or querying the value means there is no GUID, and the
  // optional is left empty.
  if (registry.open_key(reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", reg::kKeyRead, key)) return {};
  reg::RawValue value;
  if (key.query_value("MachineGuid", value)) return {};
  return reg::value_text(value);
}

}  // namespace

DeviceIdSources system_device_id_sources() {
  DeviceIdSources sources;
  sources.machine_guid = registry_machine_guid;
  std::optional<std::string> env = platform::get_env("ProgramData");
  // The variable's text is taken as UTF-8 bytes for the path; when it is unset the platform's
  // default folder is used.
  sources.program_data = env ? std::filesystem::path(std::u8string(env->begin(), env->end())) : platform::default_program_data_dir();
  return sources;
}

std::filesystem::path device_id_file(const std::filesystem::path& program_data) {
  return program_data / "Kestrum" / ".device-id";
}

std::string new_uuid_v4_text() {
  // One generator per thread, seeded once from eight random_device draws.
  static thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  protocol::Uuid uuid;
  // Two 64-bit draws fill the 16 bytes, lowest byte first.
  for (std::size_t i = 0; i < 16; i += 8) {
    const std::uint64_t r = generator();
    for (std::size_t k = 0; k < 8; ++k) uuid.bytes[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  // These two lines set the version 4 marker and the standard variant bits that the UUID format
  // requires.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
  return uuid.to_string();
}

std::string resolve_device_id(const DeviceIdSources& sources) {
  if (sources.machine_guid) {
    if (std::optional<std::string> guid = sources.machine_guid()) {
      const std::string_view token = trim(*guid);
      // Only a trimmed GUID longer than 20 characters is used; a normal 36-character GUID passes,
      // while an empty or short value falls through to the file.
      if (token.size() > 20) {
        logging::debug(kTarget, "Using hardware-based device ID");
        return "win-" + std::string(token);
      }
    }
  }

  const std::filesystem::path file = device_id_file(sources.program_data);
  const std::string file_text = platform::path_text(file);
  std::string content;
  // The stored id is used only when the read succeeds, the content is valid UTF-8, and the trimmed
  // text is between 1 and 99 characters; otherwise a new id replaces the file.
  if (!platform::read_file(file, content) && platform::is_valid_utf8(content)) {
    const std::string_view id = trim(content);
    if (!id.empty() && id.size() < 100) {
      logging::debug(kTarget, "Using persisted device ID from {}", file_text);
      return std::string(id);
    }
  }

  std::string id = new_uuid_v4_text();
  logging::info(kTarget, "Generated new device ID, persisting to {}", file_text);
  std::error_code ec;
  // If the folder cannot be created the write is skipped, and the warning below reports the
  // directory error.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  if (!ec) ec = platform::replace_file(file, id);
  // A failed write is only logged; the new id is still returned and used for this connection.
  if (ec) logging::warn(kTarget, "Failed to persist device ID: {}", platform::system_error_text(ec));
  return id;
}

}  // namespace kestrum
