// How many request-driven tasks of one kind run at once. The server decides
// how many requests it sends; a burst of them must not start a task (a
// script, an inventory collection) for each at the same moment. Tasks beyond
// the limit wait in the order in which the requests came; none is dropped
// while its session lasts. When the session ends its gates close: the tasks
// still waiting are refused and never start, as their answer has nowhere to
// go and the next session knows nothing of them.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kestrum::transport {

class TaskGate {
 public:
  explicit TaskGate(std::size_t limit);

  // A place in the line, taken when the request is dispatched so that the
  // order of the requests is the order of admission.
  class Ticket {
   public:
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    // Gives back the place or the running slot without waking anyone: a
    // ticket dropped unreleased is a task whose frame went with the runtime,
    // and the tasks in line are going the same way. (A later release admits
    // up to the limit again.)
    ~Ticket();
    // Waits for its turn; false when the wait was cancelled (the task was
    // aborted while in line) or the gate closed first.
    boost::asio::awaitable<bool> admitted();
    // The task's end, however it ended: gives back the place or the running
    // slot and admits the next in line. Called from the running task, never
    // from a destructor.
    void release();

   private:
    friend class TaskGate;
    struct Waiter;
    struct Line;
    Ticket(std::shared_ptr<Line> line, std::shared_ptr<Waiter> waiter)
        : line_(std::move(line)), waiter_(std::move(waiter)) {}
    std::shared_ptr<Line> line_;
    std::shared_ptr<Waiter> waiter_;
  };

  // Never waits. `executor` is where the ticket's task will wait. A closed
  // gate hands out tickets that are never admitted.
  Ticket enter(const boost::asio::any_io_executor& executor);
  // Refuses every ticket in line and every later one; the running tasks run
  // on. Called by the running session at its end.
  void close();

  std::size_t running() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<Ticket::Line> line_;
};

// `task` once the ticket admits it; the ticket is released when the task
// ends, however it ends. A ticket refused never starts the task.
boost::asio::awaitable<void> run_admitted(TaskGate::Ticket ticket, boost::asio::awaitable<void> task);

// The kinds of task that a server request starts.
enum class RequestKind : std::size_t {
  Command,
  Update,
  LogUpload,
  Script,
  Inventory,
  UserInventory,
  UserAction,
  ChecksPayload,
  Check,
  Discovery,
  Registry,
  Count,  // how many kinds there are
};

// One gate per kind, for one session.
class RequestTaskLimits {
 public:
  // Generous enough that an ordinary burst of commands still runs side by
  // side.
  static constexpr std::size_t kPerKind = 64;

  explicit RequestTaskLimits(std::size_t per_kind = kPerKind);
  TaskGate& operator[](RequestKind kind) { return gates_[static_cast<std::size_t>(kind)]; }
  // The session's end: every gate closes.
  void close();

 private:
  std::vector<TaskGate> gates_;
};

}  // namespace kestrum::transport
