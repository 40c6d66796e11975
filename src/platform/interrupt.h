#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kestrum::platform {

// Completes when the user interrupts the console program (Ctrl-C, and the
// platform's other polite stop requests for a console program).
boost::asio::awaitable<void> wait_for_interrupt();

}  // namespace kestrum::platform
