/*
 * Posts the installer's pending report file to the server and deletes it once accepted. Each
 * failure ends the call early and leaves the file in place, so a later call sends it again.
 * Nothing is returned to the caller.
 */
#include "session/install_report.h"

#include <fmt/format.h>

#include "core/logging.h"
#include "platform/file_io.h"
#include "platform/system_error.h"
#include "platform/utf8.h"

namespace kestrum::install_report {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "kestrum_agent::install_report";
}  // namespace

asio::awaitable<void> upload_pending_install_report(InstallReportOptions options) {
  const std::filesystem::path file = options.data_dir / kPendingReportFile;
  std::error_code ec;
  // A missing file, or an error while checking for it, ends the call without logging.
  if (!std::filesystem::exists(file, ec) || ec) co_return;

  std::string body;
  if (std::error_code read_ec = platform::read_file(file, body)) {
    logging::warn(kTarget, "Failed to read pending install report: {}", platform::system_error_text(read_ec));
    co_return;
  }
  // The body goes out unchanged as JSON, so text that is not valid UTF-8 is held back instead of
  // posted.
  if (!platform::is_valid_utf8(body)) {
    logging::warn(kTarget, "Failed to read pending install report: {}", "stream did not contain valid UTF-8");
    co_return;
  }

  http::ClientOptions client_options;
  client_options.timeout = options.timeout;
  client_options.tls = std::move(options.tls);
  client_options.proxies = std::move(options.proxies);
  Result<http::Client> client = http::Client::create(std::move(client_options));
  if (!client.ok()) co_return;

  const std::string url = fmt::format("{}/api/install-report", options.server_base);
  Result<http::Response> response = co_await client->send(http::json_post(url, std::move(body)));
  if (!response.ok()) {
    logging::warn(kTarget, "Pending install report upload failed (will retry next start): {}",
                  response.error().message());
    co_return;
  }
  // Only a 2xx status removes the file; any other status keeps it for the next call.
  if (!response->is_success()) {
    logging::warn(kTarget, "Pending install report upload returned {}: keeping file", response->status_text());
    co_return;
  }
  logging::info(kTarget, "Pending install report uploaded successfully");
  std::error_code remove_ec;
  // A failed delete means the same report is posted again by a later call.
  std::filesystem::remove(file, remove_ec);
  if (remove_ec)
    logging::warn(kTarget, "Failed to delete pending install report: {}", platform::system_error_text(remove_ec));
}

}  // namespace kestrum::install_report
