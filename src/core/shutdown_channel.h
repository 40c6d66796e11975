// The stop request of a service: the service manager's control handler (a
// thread of its own that must never block) sends a signal; the service's
// shutdown bridge looks for it at a fixed period, since the channel cannot
// wake an asynchronous task. Unbounded, thread-safe, and not tied to any
// runtime.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace kestrum {

class ShutdownChannel {
 public:
  enum class Poll { Signal, Empty, Disconnected };

  struct Shared {
    std::mutex mutex;
    std::size_t pending = 0;
    std::size_t senders = 0;
  };

  // Copies share the channel; the channel reads as disconnected once every
  // sender is gone and no signal is left.
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> shared);
    Sender(const Sender& other);
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    // Never blocks.
    void send() const;

   private:
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Poll try_receive() const;

   private:
    std::shared_ptr<Shared> shared_;
  };

  ShutdownChannel();
  Sender sender() const { return Sender(shared_); }
  Receiver receiver() const { return Receiver(shared_); }

 private:
  std::shared_ptr<Shared> shared_;
};

// Looks at the channel at once and then every `period`; returns what ended
// the wait (a signal, or the disconnection).
boost::asio::awaitable<ShutdownChannel::Poll> wait_for_shutdown(ShutdownChannel::Receiver receiver,
                                                                std::chrono::milliseconds period);

}  // namespace kestrum
