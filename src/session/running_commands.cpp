#include "session/running_commands.h"

namespace kestrum::commands {

namespace asio = boost::asio;

asio::awaitable<void> RunningCommands::register_command(protocol::Uuid id, transport::TaskHandle task,
                                                        std::shared_ptr<CommandTicket> ticket) {
  auto map = co_await map_.write();
  if (ticket && ticket->removed) co_return;
  (*map)[id] = std::move(task);
}

asio::awaitable<bool> RunningCommands::cancel(protocol::Uuid id) {
  auto map = co_await map_.write();
  auto it = map->find(id);
  if (it == map->end()) co_return false;
  it->second.abort();
  map->erase(it);
  co_return true;
}

asio::awaitable<void> RunningCommands::remove(protocol::Uuid id, const std::shared_ptr<CommandTicket>& ticket) {
  auto map = co_await map_.write();
  map->erase(id);
  if (ticket) ticket->removed = true;
}

asio::awaitable<void> RunningCommands::abort_all() {
  std::map<protocol::Uuid, transport::TaskHandle> taken;
  {
    auto map = co_await map_.write();
    taken.swap(*map);
    for (auto& [id, task] : taken) task.abort();
  }
}

asio::awaitable<std::size_t> RunningCommands::size() {
  auto map = co_await map_.read();
  co_return map->size();
}

}  // namespace kestrum::commands
