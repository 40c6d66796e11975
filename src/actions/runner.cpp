#include "actions/runner.h"

namespace kestrum::commands {

// Command execution is not part of this build: every command is answered in
// the result's failure form.
boost::asio::awaitable<protocol::CommandResultPayload> execute_command(protocol::CommandPayload command) {
  protocol::CommandResultPayload result;
  result.command_id = command.id;
  result.exit_code = -1;
  result.stderr_text = "Command execution is not available in this version of the agent";
  co_return result;
}

}  // namespace kestrum::commands
