/*
 * Reads the agent's identity from HKLM\SOFTWARE\Kestrum and, when a site code has no agent key
 * yet, enrolls with the server, stores the returned key and forwards a pending install report.
 * load_registry_config drives the flow. It reads SiteId, then AgentKey through read_agent_key.
 * Only when SiteId is non-empty and AgentKey is absent does it call enroll_until_success, which
 * repeats enroll_with_server with a doubling pause. persist_agent_key writes the key before
 * install_report is called, so the report is only posted once the key is stored. Every path that
 * yields an identity builds its configuration through registry_agent_config.
 */
#include "session/enroll.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "session/host_identity.h"
#include "session/install_report.h"
#include "core/logging.h"
#include "platform/paths.h"
#include "platform/system_error.h"
#include "protocol/record.h"
#include "core/server_address.h"

namespace kestrum::enroll {

namespace asio = boost::asio;
namespace reg = platform::registry;

namespace {

// Log target for every message this file writes.
constexpr std::string_view kTarget = "kestrum_agent";

struct EnrollRequest {
  std::string site_id;
  std::string hostname;
  std::optional<std::string> os_version;
};

struct EnrollResponse {
  std::string agent_key;
};

// Wire shape of the request body: site_id and hostname are required, while os_version may be
// absent.
constexpr auto describe(protocol::Type<EnrollRequest>) {
  using namespace protocol;
  return record<EnrollRequest>("EnrollRequest", req("site_id", &EnrollRequest::site_id),
                               req("hostname", &EnrollRequest::hostname),
                               opt("os_version", &EnrollRequest::os_version));
}

constexpr auto describe(protocol::Type<EnrollResponse>) {
  using namespace protocol;
  // The agent key is marked redacted in the record description, as it is a credential returned by
  // the server.
  return record<EnrollResponse>("EnrollResponse", req("agent_key", &EnrollResponse::agent_key).redacted());
}

// Yields nothing when the query returns a non-zero error code or value_text yields no text. An
// empty string is returned as is, so callers can tell an empty value from a missing one.
std::optional<std::string> read_text_value(const reg::Key& key, std::string_view name) {
  reg::RawValue raw;
  if (key.query_value(name, raw)) return std::nullopt;
  return reg::value_text(raw);
}

// Opens or creates the key with full access. A key created here gets the restricted access list at
// creation, and an existing one has it set afterwards. A failure to narrow access is only logged
// and the value is still written. A failure to open or write returns the error that
// load_registry_config passes up.
Status persist_agent_key(const reg::Registry& registry, const std::string& agent_key) {
  reg::Key key;
  reg::Disposition disposition{};
  if (std::error_code ec = create_agent_registry_key(registry, key, disposition))
    return Error(fmt::format("Failed to open/create registry key: {}", platform::system_error_text(ec)))
        .context("Failed to persist agent key to registry");
  // The installer package usually made the key, readable by every user; the
  // key about to hold a credential is narrowed to SYSTEM and Administrators.
  if (disposition == reg::Disposition::OpenedExisting)
    if (std::error_code ec = key.set_access_list(kAgentRegistryKeySddl))
      logging::warn(kTarget, "Failed to restrict access to the registry key: {}", platform::system_error_text(ec));
  if (std::error_code ec = key.set_value("AgentKey", reg::string_value(agent_key)))
    return Error(fmt::format("Failed to write AgentKey to registry: {}", platform::system_error_text(ec)))
        .context("Failed to persist agent key to registry");
  return ok_status();
}

// Counts how many whole steps fit in d, truncated, or gives 0 for a non-positive step: 2500 ms
// over a 1000 ms step gives 2.
std::uint64_t steps_of(std::chrono::milliseconds d, std::chrono::milliseconds step) {
  return step.count() > 0 ? static_cast<std::uint64_t>(d / step) : 0;
}

// Retries until an attempt gives a key; only the caller dropping the
// operation ends it otherwise.
asio::awaitable<std::string> enroll_until_success(const IdentityOptions& options, const std::string& site_id) {
  // Host name and OS version are read once and sent unchanged with every attempt.
  const std::string hostname = host_name_text();
  const std::string os_version = os_version_text(options.registry);
  const Timings& t = options.timings;
  // Backoff is kept in step units. With base 1 and cap 60 the pauses are 1, 2, 4 … 32, then 60
  // steps each time. The first pause is the base even when it exceeds the cap, since min is
  // applied only after doubling.
  const std::uint64_t cap = steps_of(t.enroll_backoff_cap, t.enroll_backoff_step);
  std::uint64_t backoff = steps_of(t.enroll_backoff_base, t.enroll_backoff_step);

  http::ClientOptions client;
  client.timeout = t.enroll_request_timeout;
  client.tls = options.tls;
  client.proxies = options.proxies;

  // One timer, bound to the coroutine's executor, is reused for every pause.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    Result<std::string> key = co_await enroll_with_server(options.server_base, site_id, hostname, os_version, client);
    if (key.ok()) co_return std::move(key).value();
    logging::warn(kTarget, "Enrollment attempt failed (retrying in {}s): {}", backoff, key.error().message());
    pause.expires_after(backoff * t.enroll_backoff_step);
    // as_tuple keeps a cancelled or failed wait from throwing here; the loop then simply tries
    // again.
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    backoff = std::min(backoff * 2, cap);
  }
}

}  // namespace

// Defaults are the built-in server's HTTPS base and URL and the platform data directory. Registry,
// TLS and timings take their own defaults, and proxies start empty.
IdentityOptions::IdentityOptions()
    : server_base(server_address::default_server_https_base()),
      server_url(server_address::default_server_url()),
      data_dir(platform::data_dir()) {}

AgentConfig registry_agent_config(std::string agent_key, std::string server_url) {
  AgentConfig config;
  config.server.url = std::move(server_url);
  config.server.api_key = std::move(agent_key);
  config.server.hostname_override = std::nullopt;
  config.metrics = MetricsConfig{};
  config.watchdog = WatchdogConfig{};
  return config;
}

std::error_code open_agent_registry_key(const reg::Registry& registry, reg::Key& out) {
  return registry.open_key(reg::Hive::LocalMachine, kAgentRegistryKey, reg::kKeyRead, out);
}

std::error_code create_agent_registry_key(const reg::Registry& registry, reg::Key& out,
                                          reg::Disposition& disposition) {
  return registry.create_key(reg::Hive::LocalMachine, kAgentRegistryKey, reg::kKeyAllAccess, kAgentRegistryKeySddl,
                             out, disposition);
}

// Uses a default-constructed Registry, as the argument-less read_agent_key does.
std::error_code create_agent_registry_key(reg::Key& out, reg::Disposition& disposition) {
  return create_agent_registry_key(reg::Registry(), out, disposition);
}

std::optional<std::string> read_agent_key(const reg::Registry& registry) {
  reg::Key key;
  if (open_agent_registry_key(registry, key)) return std::nullopt;
  std::optional<std::string> text = read_text_value(key, "AgentKey");
  // An empty AgentKey counts as absent, so load_registry_config then enrolls, or with an empty
  // SiteId yields nothing.
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<std::string> read_agent_key() { return read_agent_key(reg::Registry()); }

asio::awaitable<Result<std::string>> enroll_with_server(std::string server_base, std::string site_id,
                                                        std::string hostname, std::optional<std::string> os_version,
                                                        http::ClientOptions client_options) {
  const std::string url = fmt::format("{}/api/enroll", server_base);
  // A client is built for each attempt from the caller's options. A failed creation is reported
  // like a failed request and retried by enroll_until_success.
  Result<http::Client> client = http::Client::create(std::move(client_options));
  if (!client.ok()) co_return std::move(client).error().context(fmt::format("HTTP request to {} failed", url));

  const EnrollRequest body{std::move(site_id), std::move(hostname), std::move(os_version)};
  // A transport failure with no response gets the URL as context; an HTTP error status is handled
  // below.
  Result<http::Response> response = co_await client->send(http::json_post(url, protocol::write_json(body)));
  if (!response.ok()) co_return std::move(response).error().context(fmt::format("HTTP request to {} failed", url));

  if (!response->is_success()) {
    // Only the start of the body: the error goes into every retry's log line.
    Result<std::string> text = co_await response->text();
    co_return Error(fmt::format("Enrollment request to {} returned {}: {}", url, response->status_text(),
                                text.ok() ? http::logged_body(*text) : std::string_view("<unreadable body>")));
  }
  // The body is read as bytes and parsed as EnrollResponse. A read failure and a parse failure
  // share one context message.
  Result<std::string> raw = co_await response->bytes();
  if (!raw.ok()) co_return std::move(raw).error().context("Failed to deserialize enrollment response");
  Result<EnrollResponse> reply = protocol::read_json<EnrollResponse>(*raw);
  if (!reply.ok()) co_return std::move(reply).error().context("Failed to deserialize enrollment response");
  // An empty key is rejected because read_agent_key treats an empty AgentKey as none; storing it
  // would make the next load_registry_config call enroll again.
  if (reply->agent_key.empty()) co_return Error("Server returned an empty agent_key in enrollment response");
  co_return std::move(reply->agent_key);
}

asio::awaitable<Result<std::optional<AgentConfig>>> load_registry_config(IdentityOptions options) {
  using Outcome = Result<std::optional<AgentConfig>>;
  std::optional<std::string> site_id;
  {
    reg::Key key;
    // No registry key at all means no registry identity, and the caller falls back to its
    // configuration file.
    if (open_agent_registry_key(options.registry, key)) co_return Outcome(std::nullopt);
    site_id = read_text_value(key, "SiteId");
  }
  if (!site_id) co_return Outcome(std::nullopt);

  // An empty SiteId with a stored key still yields an identity. Without a key there is no site
  // code to enroll with, so there is no identity.
  if (site_id->empty()) {
    std::optional<std::string> agent_key = read_agent_key(options.registry);
    if (!agent_key) co_return Outcome(std::nullopt);
    logging::info(kTarget, "Using enrolled agent key (SiteId cleared by base MSI upgrade)");
    co_return Outcome(registry_agent_config(std::move(*agent_key), options.server_url));
  }
  // A stored key is used instead of enrolling again when SiteId is non-empty.
  if (std::optional<std::string> agent_key = read_agent_key(options.registry)) {
    logging::info(kTarget, "Using existing agent key from registry");
    co_return Outcome(registry_agent_config(std::move(*agent_key), options.server_url));
  }

  logging::info(kTarget, "No agent key in registry \u2014 enrolling with server...");
  // Returns only with a non-empty key, and this wait has no time limit.
  std::string agent_key = co_await enroll_until_success(options, *site_id);
  // A key that cannot be stored is an error for the caller even though enrollment succeeded, and
  // the fetched key is dropped.
  if (Status stored = persist_agent_key(options.registry, agent_key); !stored.ok())
    co_return std::move(stored).error();
  logging::info(kTarget, "Enrollment complete \u2014 agent key persisted to registry");

  install_report::InstallReportOptions report;
  report.data_dir = options.data_dir;
  report.server_base = options.server_base;
  report.timeout = options.timings.install_report_timeout;
  report.tls = options.tls;
  report.proxies = options.proxies;
  // Best effort, and awaited before returning: its failures are logged inside and never change the
  // result.
  co_await install_report::upload_pending_install_report(std::move(report));
  co_return Outcome(registry_agent_config(std::move(agent_key), options.server_url));
}

asio::awaitable<Result<std::optional<AgentConfig>>> load_registry_config() {
  co_return co_await load_registry_config(IdentityOptions());
}

}  // namespace kestrum::enroll
