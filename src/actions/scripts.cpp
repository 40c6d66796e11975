#include "actions/scripts.h"

namespace kestrum {

// Script runs are not part of this build: each is answered as a script that
// could not be launched.
boost::asio::awaitable<ScriptOutcome> execute_script(std::string, std::string, std::vector<std::string>,
                                                     std::vector<std::string>, std::uint64_t) {
  ScriptOutcome outcome;
  outcome.exit_code = -1;
  outcome.stderr_text = "Failed to launch process: script execution is not available in this version of the agent";
  co_return outcome;
}

}  // namespace kestrum
