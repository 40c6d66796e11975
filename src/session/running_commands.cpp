#include "session/running_commands.h"

namespace kestrum::commands {

namespace asio = boost::asio;

asio::awaitable<void> RunningCommands::register_command(protocol::Uuid id, transport::TaskHandle task,
                                                        std::shared_ptr<CommandTicket> ticket) {
  auto map = co_await map_.write();
  if (ticket && ticket->removed) co_return;
  (*map)[id] = Entry{std::move(task), std::move(ticket)};
}

asio::awaitable<bool> RunningCommands::cancel(protocol::Uuid id) {
  bool found = false;
  {
    auto map = co_await map_.write();
    if (auto it = map->find(id); it != map->end()) {
      if (it->second.ticket) it->second.ticket->cancelled = true;
      it->second.task.abort();
      map->erase(it);
      found = true;
    }
  }
  co_return found;
}

asio::awaitable<void> RunningCommands::remove(protocol::Uuid id, const std::shared_ptr<CommandTicket>& ticket) {
  auto map = co_await map_.write();
  map->erase(id);
  if (ticket) ticket->removed = true;
}

asio::awaitable<void> RunningCommands::end_session() {
  std::map<protocol::Uuid, Entry> taken;
  {
    auto map = co_await map_.write();
    taken.swap(*map);
    for (auto& [id, entry] : taken) {
      if (entry.ticket && entry.ticket->outlives_session)
        entry.ticket->session_ended = true;
      else
        entry.task.abort();
    }
  }
}

asio::awaitable<std::size_t> RunningCommands::size() {
  auto map = co_await map_.read();
  co_return map->size();
}

}  // namespace kestrum::commands
