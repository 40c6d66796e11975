// Work that blocks (WMI, the Service Control Manager, account calls, long
// registry walks, file hashing) runs on a small pool of its own threads, never
// on the I/O threads. A coroutine awaits the result and resumes on its own
// executor.
#pragma once

#include <chrono>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/error.h"

namespace kestrum::platform {

// The process's blocking pool (made on first use; its threads are set up
// for COM on Windows).
boost::asio::any_io_executor blocking_executor();

// Runs `work` on the blocking pool and returns what it returned. The work
// cannot be stopped once it has started, so cancelling the awaiting task
// takes effect only when the work has ended: the work may borrow the
// caller's locals.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F work);

// As run_blocking for work that returns a Result, but the waiting ends after
// `limit`: the result is then the error "timed out after N s" (N the limit
// in whole seconds), and what the work returns later is dropped. A
// cancellation of the awaiting task, too, ends the waiting at once. The work
// may outlive the caller, so it must own what it uses.
template <typename F>
auto run_blocking_for(std::chrono::milliseconds limit, F work) -> boost::asio::awaitable<std::invoke_result_t<F>>;

}  // namespace kestrum::platform

#include "platform/internal/blocking_impl.h"
