// The agent's local pipe for programs on the same machine (the tray). On
// Windows a named pipe "\\.\pipe\<name>"; elsewhere a stand-in: a Unix-domain
// socket "<name>.sock" in the folder "run" of the data directory, a folder
// only the agent's user may write to.
//
// Only callers on this machine may connect. Windows: SYSTEM and
// Administrators have full control, interactive users may read and write but
// not create instances of the name (unless the pipe is for administrators
// only), remote clients are rejected, and the server's first instance is
// created as the first of its name, so that no other process can hold the
// name before the agent. The user the agent runs as may also create
// instances: every further instance needs that right, and a foreground run
// without administrator rights would otherwise serve only its first client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/error.h"

namespace kestrum::platform {

// The access list of every tray pipe instance, in SDDL, for the agent's own
// user (its SID in text form): read and write for that user and for
// interactive users, and for that user also the right to create instances
// (0x4, which 0x12019b leaves out of read and write's 0x12019f).
inline std::wstring local_pipe_sddl(std::wstring_view own_user_sid) {
  std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x12019f;;;";
  sddl.append(own_user_sid);
  sddl.append(L")(A;;0x12019b;;;IU)");
  return sddl;
}
// The access list of a pipe for SYSTEM, Administrators and the agent's own
// user only.
inline std::wstring admin_pipe_sddl(std::wstring_view own_user_sid) {
  std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;";
  sddl.append(own_user_sid);
  sddl.append(L")");
  return sddl;
}

// Who may connect. The stand-in: every local account, or the agent's own.
enum class LocalPipeAccess { InteractiveUsers, AdministratorsOnly };

// One connected end. Reads and writes are asynchronous; one read and one write
// may be in flight at a time, from tasks that do not run at the same time
// (the stream's executor is a strand).
class LocalStream {
 public:
  struct Impl;
  explicit LocalStream(std::unique_ptr<Impl> impl);
  LocalStream(LocalStream&&) noexcept;
  LocalStream& operator=(LocalStream&&) noexcept;
  ~LocalStream();

  const boost::asio::any_io_executor& executor() const;
  // The bytes read; 0 once the other end has closed.
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> buffer);
  boost::asio::awaitable<Status> write_all(std::span<const char> data);
  // Ends both directions; a read or write in flight completes with an error.
  void close();
  // Ends the read and write in flight, if any, with an error but keeps the
  // stream open: a time limit that fires just as its line has arrived must
  // not take the way back from the line's reader.
  void cancel();
  // The process at the other end of a client's connection (Windows: the
  // server process of the named pipe; the stand-in: the socket's peer).
  Result<std::uint32_t> server_process_id() const;

 private:
  std::unique_ptr<Impl> impl_;
};

class LocalPipeServer {
 public:
  struct Impl;
  // Prepares to serve `name`. On the stand-in this makes the folder and binds
  // the socket (an error when another process serves it); on Windows nothing
  // is created until the first accept.
  static Result<LocalPipeServer> open(const boost::asio::any_io_executor& executor, std::string_view name,
                                      LocalPipeAccess access = LocalPipeAccess::InteractiveUsers);
  LocalPipeServer(LocalPipeServer&&) noexcept;
  LocalPipeServer& operator=(LocalPipeServer&&) noexcept;
  ~LocalPipeServer();

  // The full name clients use ("\\.\pipe\kestrum-agent" or the socket path).
  const std::string& address() const;
  // Creates an instance and waits until a client connects to it; the stream
  // runs on `stream_executor`. A client that connected and left before the
  // wait is a connection too (its stream reads the end at once).
  boost::asio::awaitable<Result<LocalStream>> accept(boost::asio::any_io_executor stream_executor);

 private:
  explicit LocalPipeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Takes the next client: a stream on the given executor, or why none came.
using AcceptClient =
    std::function<boost::asio::awaitable<Result<LocalStream>>(boost::asio::any_io_executor stream_executor)>;
using ClientHandler = std::function<void(LocalStream)>;
using AcceptFailureHandler = std::function<void(const Error&)>;

// Serves clients for as long as the calling task runs: each connected stream,
// on a strand of its own, goes to `on_client`, which must not wait for the
// conversation. An instance that cannot be created or waited on goes to
// `on_failure`, and the next one is tried after `retry_pause`: neither a
// client (one that came and left at once, too) nor a failing instance (the
// system's cap on instances, a name held by another process) ends the
// service of the name, which would leave the name free for anyone to serve.
boost::asio::awaitable<void> serve_local_pipe(LocalPipeServer& server, std::chrono::milliseconds retry_pause,
                                              ClientHandler on_client, AcceptFailureHandler on_failure);
// The same loop over any source of clients.
boost::asio::awaitable<void> serve_local_pipe(AcceptClient accept, std::chrono::milliseconds retry_pause,
                                              ClientHandler on_client, AcceptFailureHandler on_failure);

// One attempt to connect to the server of `name` as a client (Windows: the
// server may learn who the client is but not act in its name). `busy` is set
// when the pipe exists but no instance is free.
Result<LocalStream> open_local_pipe(const boost::asio::any_io_executor& executor, std::string_view name,
                                    bool& busy);

// Two connected ends, for tests of a conversation.
Result<std::pair<LocalStream, LocalStream>> local_stream_pair(const boost::asio::any_io_executor& executor);

}  // namespace kestrum::platform
