/*
 * The foreground run completes at once with an error saying it is not available in this build.
 */
#include "run.h"

namespace kestrum {

boost::asio::awaitable<Status> run_agent(std::filesystem::path) {
  co_return Error("The foreground agent is not available in this build yet");
}

}  // namespace kestrum
