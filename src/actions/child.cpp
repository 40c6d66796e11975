#include "actions/child.h"

#include <algorithm>
#include <system_error>

#include "platform/blocking.h"
#include "platform/file_io.h"
#include "platform/system_error.h"
#include "platform/utf8.h"
#include "session/device_id.h"

namespace kestrum::actions {

namespace asio = boost::asio;

namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool spec_has_nul(const platform::ProcessSpec& spec) {
  if (has_nul(spec.program)) return true;
  if (spec.raw_command_line && has_nul(*spec.raw_command_line)) return true;
  if (std::any_of(spec.args.begin(), spec.args.end(), [](const std::string& a) { return has_nul(a); })) return true;
  return std::any_of(spec.env.begin(), spec.env.end(),
                     [](const auto& e) { return has_nul(e.first) || has_nul(e.second); });
}

}  // namespace

asio::awaitable<platform::ProcessOutcome> run_child(platform::ProcessSpec spec) {
  if (spec_has_nul(spec)) {
    platform::ProcessOutcome refused;
    refused.kind = platform::ProcessOutcome::Kind::failed_to_start;
    refused.start_error = Error("The command line or environment holds a NUL character");
    co_return refused;
  }
  co_return co_await platform::run_process(std::move(spec));
}

std::string start_error_text(const platform::ProcessOutcome& outcome) {
  if (!outcome.start_error) return "The process could not be started";
  // The innermost message is the system's own text.
  return outcome.start_error->chain().back();
}

std::string capped_output_text(const platform::ProcessOutput& output, std::string_view marker, std::size_t cap) {
  std::string text = platform::output_text(output.bytes);
  bool cut = output.truncated;
  if (text.size() > cap) {
    text = platform::output_text(text, cap);
    cut = true;
  }
  if (cut) text += marker;
  return text;
}

std::optional<std::chrono::milliseconds> seconds_limit(std::uint64_t seconds) {
  // About 292 years: a count the clock's nanoseconds cannot hold would wrap
  // into a short wait.
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max());
  if (seconds > static_cast<std::uint64_t>(kLongest.count())) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds) * 1000);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(ms.count(), 0));
}

asio::awaitable<Result<TempScript>> TempScript::create(std::string_view prefix, std::string_view extension,
                                                       std::string body) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) co_return Error(platform::system_error_text(ec));
  std::string name(prefix);
  for (char c : new_uuid_v4_text())
    if (c != '-') name += c;
  name += '.';
  name += extension;
  std::filesystem::path path = dir / std::filesystem::path(std::u8string(name.begin(), name.end()));
  // Named, not a temporary of the co_await expression: GCC 12 destroys
  // such a lambda's captures twice.
  auto write = [path, body = std::move(body)] { return platform::create_new_file(path, body); };
  ec = co_await platform::run_blocking(std::move(write));
  if (ec) co_return Error(platform::system_error_text(ec));
  co_return TempScript(std::move(path));
}

TempScript::TempScript(TempScript&& other) noexcept
    : path_(std::move(other.path_)), keep_when_dropped_(other.keep_when_dropped_) {
  other.path_.clear();
}

TempScript::~TempScript() {
  if (path_.empty() || keep_when_dropped_) return;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::string TempScript::path_text() const { return platform::path_text(path_); }

asio::awaitable<void> TempScript::remove() {
  if (path_.empty()) co_return;
  std::filesystem::path path = std::move(path_);
  path_.clear();
  auto remove_file = [path] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  };
  co_await platform::run_blocking(std::move(remove_file));
}

}  // namespace kestrum::actions
