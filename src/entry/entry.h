// The process entry: async_main, the configuration path rule and the
// dispatch of the one subcommand a process carries out.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/logging.h"
#include "platform/error.h"

namespace kestrum {

// The agent's data directory (C:\ProgramData\Kestrum on Windows).
std::filesystem::path data_dir();

// --config, else KESTRUM_CONFIG (an empty value included), else
// /config/config.toml when /config is a directory, else
// /etc/kestrum/config.toml.
std::filesystem::path resolve_config_path(const std::optional<std::filesystem::path>& config);

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// The same rule with its inputs given: the environment, and the folder that
// stands for the file-system root.
std::filesystem::path resolve_config_path(const std::optional<std::filesystem::path>& config,
                                          const EnvLookup& env, const std::filesystem::path& root);

// What async_main hands back to main: an exit code of the parser's own, or
// the dispatched routine's result, and the logging it set up. Tasks of the
// run may still log until main has dropped the runtime, so main drops the
// logging only after that.
struct MainOutcome {
  std::optional<int> parser_exit;
  Status status;
  std::unique_ptr<logging::WriterGuard> logging;
};

boost::asio::awaitable<MainOutcome> async_main(std::vector<std::string> args);

}  // namespace kestrum
