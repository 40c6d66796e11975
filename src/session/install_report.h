// The report an installer package leaves in the data directory
// ("install-report-pending.json"), forwarded unchanged to the server once the
// agent has enrolled. Best effort: every failure is logged and the file stays
// for a later enrollment.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/client.h"
#include "core/timings.h"

namespace kestrum::install_report {

inline constexpr std::string_view kPendingReportFile = "install-report-pending.json";

struct InstallReportOptions {
  std::filesystem::path data_dir;  // holds the pending report
  std::string server_base;         // "{server_base}/api/install-report"
  std::chrono::milliseconds timeout = default_timings().install_report_timeout;
  platform::TlsClientOptions tls;
  std::optional<http::ProxySettings> proxies;  // the environment's when none
};

// Posts the pending report byte for byte as JSON and deletes it when the
// server accepts it (2xx). Never fails.
boost::asio::awaitable<void> upload_pending_install_report(InstallReportOptions options);

}  // namespace kestrum::install_report
