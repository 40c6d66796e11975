// The agent's identity from the registry values an installer package wrote
// (HKLM\SOFTWARE\Kestrum: SiteId, AgentKey), enrolling with the server when a
// site code has no agent key yet.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "core/config.h"
#include "platform/error.h"
#include "http/client.h"
#include "platform/registry.h"
#include "core/timings.h"

namespace kestrum::enroll {

// Under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kAgentRegistryKey = "SOFTWARE\\Kestrum";
// The agent key is a credential: a key the agent creates (or stores its
// agent key in) may be read by SYSTEM and Administrators only. The value
// itself stays a plain REG_SZ for the installer package and the watchdog.
inline constexpr std::wstring_view kAgentRegistryKeySddl = L"D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)";

// Where load_registry_config looks and whom it asks. The product's values by
// default: the machine's registry, the built-in server's two addresses and
// the agent's data directory (for the pending install report).
struct IdentityOptions {
  platform::registry::Registry registry;
  std::string server_base;  // enrollment and install report
  std::string server_url;   // the session of a registry identity
  std::filesystem::path data_dir;
  Timings timings = default_timings();
  platform::TlsClientOptions tls;
  std::optional<http::ProxySettings> proxies;  // the environment's when none

  IdentityOptions();
};

// A complete configuration built from the registry identity; nothing when
// there is none (the caller then reads its configuration file). Enrolls first
// when a site code has no agent key, retrying until the server gives one. The
// only error is "Failed to persist agent key to registry".
boost::asio::awaitable<Result<std::optional<AgentConfig>>> load_registry_config();
boost::asio::awaitable<Result<std::optional<AgentConfig>>> load_registry_config(IdentityOptions options);

// One enrollment attempt against "{server_base}/api/enroll": the agent key,
// or an error whose outermost message says why the attempt failed.
boost::asio::awaitable<Result<std::string>> enroll_with_server(std::string server_base, std::string site_id,
                                                               std::string hostname,
                                                               std::optional<std::string> os_version,
                                                               http::ClientOptions client);

// The configuration of a registry identity: the server's WebSocket address,
// the agent key as API key, every other table at its defaults.
AgentConfig registry_agent_config(std::string agent_key, std::string server_url);

// The AgentKey text; nothing when the key or the value is missing or
// unreadable, or the text is empty. Never logs.
std::optional<std::string> read_agent_key();
std::optional<std::string> read_agent_key(const platform::registry::Registry& registry);

// HKLM\SOFTWARE\Kestrum opened for reading.
std::error_code open_agent_registry_key(const platform::registry::Registry& registry,
                                        platform::registry::Key& out);
// HKLM\SOFTWARE\Kestrum created or opened with full access; a key created
// anew gets the restricted access list.
std::error_code create_agent_registry_key(const platform::registry::Registry& registry,
                                          platform::registry::Key& out,
                                          platform::registry::Disposition& disposition);
std::error_code create_agent_registry_key(platform::registry::Key& out,
                                          platform::registry::Disposition& disposition);

}  // namespace kestrum::enroll
