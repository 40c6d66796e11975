// The commands of one session that are still running: command id to the
// handle of the task that runs it, so that a cancel_command can stop it and
// the end of the session can stop or release them all.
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
//
// A command whose process is left to finish when its session ends (cutting
// an installer in half is worse than losing its result) is released then,
// not stopped: its task runs on and sends nothing.
//
// A command still waiting for its place when a cancel comes is marked as
// well as aborted: should its place come up before the abort reaches it, it
// still never starts.
struct CommandTicket {
  explicit CommandTicket(bool outlives_session = false) : outlives_session(outlives_session) {}
  const bool outlives_session;
  std::atomic<bool> removed{false};
  std::atomic<bool> session_ended{false};
  std::atomic<bool> cancelled{false};
};

class RunningCommands {
 public:
  // Inserts or replaces (the replaced task runs on, no longer reachable).
  boost::asio::awaitable<void> register_command(protocol::Uuid id, transport::TaskHandle task,
                                                std::shared_ptr<CommandTicket> ticket);
  // Removes the entry, marks its ticket and aborts its task; false when
  // there was none.
  boost::asio::awaitable<bool> cancel(protocol::Uuid id);
  // The task's own removal when its command has ended: the entry goes,
  // whichever task it holds, and nothing is aborted.
  boost::asio::awaitable<void> remove(protocol::Uuid id, const std::shared_ptr<CommandTicket>& ticket);
  // The session's end: empties the map, releases the tasks whose commands
  // outlive the session (marking their tickets) and aborts the others.
  boost::asio::awaitable<void> end_session();

  boost::asio::awaitable<std::size_t> size();

 private:
  struct Entry {
    transport::TaskHandle task;
    std::shared_ptr<CommandTicket> ticket;
  };
  AsyncRwLock<std::map<protocol::Uuid, Entry>> map_;
};

}  // namespace kestrum::commands
