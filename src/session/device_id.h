// The device identifier sent in every auth: "win-" and the machine GUID when
// the registry has one, else an identifier kept in a small file, else a new
// random one stored there for next time. Resolved afresh at each connection;
// never fails.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kestrum {

struct DeviceIdSources {
  // The text of HKLM\SOFTWARE\Microsoft\Cryptography\MachineGuid.
  std::function<std::optional<std::string>()> machine_guid;
  // The folder under which "Kestrum\.device-id" is kept.
  std::filesystem::path program_data;
};

// The machine's registry and the ProgramData folder (the variable, else the
// system's default).
DeviceIdSources system_device_id_sources();

std::filesystem::path device_id_file(const std::filesystem::path& program_data);

std::string resolve_device_id(const DeviceIdSources& sources);
inline std::string resolve_device_id() { return resolve_device_id(system_device_id_sources()); }

// A random version 4 UUID, hyphenated, lower case.
std::string new_uuid_v4_text();

}  // namespace kestrum
