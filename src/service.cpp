/*
 * Service entry points with no working body: the service main returns at once, and each install,
 * removal, start and stop coroutine completes with an error naming its operation as not available
 * in this build.
 */
#include "service.h"

namespace kestrum {

namespace {
Error not_built(const char* what) {
  return Error(fmt::format("{} is not available in this build yet", what));
}
}  // namespace

void agent_service_main(int, wchar_t**) {}

boost::asio::awaitable<Status> install_service(std::optional<std::string>, std::optional<std::string>,
                                               bool) {
  co_return not_built("Service installation");
}
boost::asio::awaitable<Status> uninstall_service() { co_return not_built("Service removal"); }
boost::asio::awaitable<Status> start_agent_service() { co_return not_built("Service start"); }
boost::asio::awaitable<Status> stop_agent_service() { co_return not_built("Service stop"); }

}  // namespace kestrum
