/*
 * Both console subcommands complete at once with an error naming the command, whatever path they
 * are given.
 */
#include "console_commands.h"

namespace kestrum {

boost::asio::awaitable<Status> generate_config(std::filesystem::path) {
  co_return Error("generate-config is not available in this build yet");
}

boost::asio::awaitable<Status> show_status(std::filesystem::path) {
  co_return Error("status is not available in this build yet");
}

}  // namespace kestrum
