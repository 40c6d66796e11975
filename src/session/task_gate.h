// How many request-driven tasks of one kind run at once. The server decides
// how many requests it sends; a burst of them must not start a task (a
// script, an inventory collection) for each at the same moment. Tasks beyond
// the limit wait in the order in which the requests came; none is dropped.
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
  // order of the requests is the order of admission. Dropping the ticket
  // gives back the place or the running slot and admits the next in line.
  class Ticket {
   public:
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    // Waits for its turn; false when the wait was cancelled (the task was
    // aborted while in line).
    boost::asio::awaitable<bool> admitted();

   private:
    friend class TaskGate;
    struct Waiter;
    struct Line;
    Ticket(std::shared_ptr<Line> line, std::shared_ptr<Waiter> waiter)
        : line_(std::move(line)), waiter_(std::move(waiter)) {}
    std::shared_ptr<Line> line_;
    std::shared_ptr<Waiter> waiter_;
  };

  // Never waits. `executor` is where the ticket's task will wait.
  Ticket enter(const boost::asio::any_io_executor& executor);

  std::size_t running() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<Ticket::Line> line_;
};

// `task` once the ticket admits it; the ticket is held until the task ends,
// however it ends.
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

 private:
  std::vector<TaskGate> gates_;
};

}  // namespace kestrum::transport
