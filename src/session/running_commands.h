// The commands of one session that are still running: command id to the
// handle of the task that runs it, so that a cancel_command can stop it and
// the end of the session can stop them all.
#pragma once

#include <atomic>
#include <map>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/async_lock.h"
#include "protocol/uuid.h"
#include "session/task.h"

namespace kestrum::commands {

// Shared by the dispatcher, which registers a command task's handle, and the
// task itself, which removes its entry when its command has ended. A task
// that ends before it is registered marks its ticket, and the registration
// is then skipped: no entry outlives its task.
struct CommandTicket {
  std::atomic<bool> removed{false};
};

class RunningCommands {
 public:
  // Inserts or replaces (the replaced task runs on, no longer reachable).
  boost::asio::awaitable<void> register_command(protocol::Uuid id, transport::TaskHandle task,
                                                std::shared_ptr<CommandTicket> ticket);
  // Removes the entry and aborts its task; false when there was none.
  boost::asio::awaitable<bool> cancel(protocol::Uuid id);
  // The task's own removal when its command has ended: the entry goes,
  // whichever task it holds, and nothing is aborted.
  boost::asio::awaitable<void> remove(protocol::Uuid id, const std::shared_ptr<CommandTicket>& ticket);
  // Empties the map and aborts every task in it.
  boost::asio::awaitable<void> abort_all();

  boost::asio::awaitable<std::size_t> size();

 private:
  AsyncRwLock<std::map<protocol::Uuid, transport::TaskHandle>> map_;
};

}  // namespace kestrum::commands
