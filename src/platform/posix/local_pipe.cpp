/*
 * Provides local stream connections over Unix domain sockets named "<name>.sock" in the data
 * directory's "run" folder. LocalPipeServer::open makes that folder private, refuses a name a live
 * agent still answers on, replaces a stale socket file and listens; accept turns each client into
 * a LocalStream. open_local_pipe connects as a client, and local_stream_pair makes two
 * already-connected ends. LocalStream hides the Asio socket behind Impl, and io_error turns Boost
 * errors into Error values.
 */
#include "platform/local_pipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/paths.h"
#include "platform/system_error.h"

namespace kestrum::platform {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

// System-category codes keep their number. Other categories, such as Asio's own, keep only their
// message text.
Error io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return Error::from_system(std::error_code(ec.value(), std::system_category()));
  return Error(ec.message());
}

// The socket's folder must be ours and closed to writers of other users, or
// another account could put its own socket in the agent's place.
Status ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // Errors here are ignored; a real failure surfaces in the mkdir or lstat that follows.
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return Error::from_system(last_system_error()).context(fmt::format("Failed to create {}", dir.string()));
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place fails the directory
  // check.
  if (::lstat(dir.c_str(), &st) != 0)
    return Error::from_system(last_system_error()).context(fmt::format("Failed to inspect {}", dir.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return Error(fmt::format("{} is not a folder owned by the agent's user", dir.string()));
  // Clears only the group and other write bits; for example, 0777 becomes 0755.
  if ((st.st_mode & 022) != 0 && ::chmod(dir.c_str(), st.st_mode & 0755) != 0)
    return Error::from_system(last_system_error()).context(fmt::format("Failed to restrict {}", dir.string()));
  return {};
}

}  // namespace

struct LocalStream::Impl {
  explicit Impl(Socket s) : socket(std::move(s)), executor(socket.get_executor()) {}
  Socket socket;
  asio::any_io_executor executor;
};

LocalStream::LocalStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalStream::LocalStream(LocalStream&&) noexcept = default;
LocalStream& LocalStream::operator=(LocalStream&&) noexcept = default;
LocalStream::~LocalStream() = default;

const asio::any_io_executor& LocalStream::executor() const { return impl_->executor; }

asio::awaitable<Result<std::size_t>> LocalStream::read_some(std::span<char> buffer) {
  auto [ec, n] = co_await impl_->socket.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                        asio::as_tuple(asio::use_awaitable));
  // End of stream is reported as a read of zero bytes, not as an error.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return io_error(ec);
  co_return n;
}

asio::awaitable<Status> LocalStream::write_all(std::span<const char> data) {
  // async_write completes only when every byte is sent or an error occurs.
  auto [ec, n] = co_await asio::async_write(impl_->socket, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return io_error(ec);
  co_return ok_status();
}

void LocalStream::close() {
  // Errors are ignored, so closing an already closed stream is harmless.
  boost::system::error_code ignored;
  impl_->socket.shutdown(Socket::shutdown_both, ignored);
  impl_->socket.close(ignored);
}

void LocalStream::cancel() {
  boost::system::error_code ignored;
  impl_->socket.cancel(ignored);
}

Result<std::uint32_t> LocalStream::server_process_id() const {
  ucred peer{};
  socklen_t length = sizeof peer;
  // SO_PEERCRED reports the process at the other end as the kernel recorded it for the connection.
  if (::getsockopt(const_cast<Socket&>(impl_->socket).native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
    return Error::from_system(last_system_error());
  return static_cast<std::uint32_t>(peer.pid);
}

struct LocalPipeServer::Impl {
  Impl(const asio::any_io_executor& ex, std::string path) : acceptor(ex), address(std::move(path)) {}
  ~Impl() {
    boost::system::error_code ignored;
    // The socket file is removed only while the acceptor is open, which frees the path for the
    // next open.
    if (acceptor.is_open()) {
      acceptor.close(ignored);
      ::unlink(address.c_str());
    }
  }
  asio::local::stream_protocol::acceptor acceptor;
  std::string address;
};

namespace {

std::string socket_path(std::string_view name) { return (data_dir() / "run" / fmt::format("{}.sock", name)).string(); }

}  // namespace

Result<LocalPipeServer> LocalPipeServer::open(const asio::any_io_executor& executor, std::string_view name,
                                              LocalPipeAccess access) {
  const std::filesystem::path dir = data_dir() / "run";
  if (Status st = ensure_private_dir(dir); !st) return std::move(st).error();
  const std::string path = socket_path(name);

  // A socket that answers belongs to another running agent; one that does
  // not is left over from an agent that ended and is replaced.
  {
    Socket probe(executor);
    boost::system::error_code ec;
    // A blocking connect probe. Success means a live listener, so open fails with address_in_use.
    // Any error, such as a refused connection on a stale file, lets the path be removed and
    // reused.
    probe.connect(asio::local::stream_protocol::endpoint(path), ec);
    if (!ec) return Error::from_system(std::make_error_code(std::errc::address_in_use));
  }
  ::unlink(path.c_str());

  auto impl = std::make_unique<Impl>(executor, path);
  boost::system::error_code ec;
  impl->acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) impl->acceptor.bind(asio::local::stream_protocol::endpoint(path), ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return io_error(ec);
  // Tray programs of every local account may connect; an administrators'
  // pipe is the agent's user's alone.
  ::chmod(path.c_str(), access == LocalPipeAccess::InteractiveUsers ? 0666 : 0600);
  return LocalPipeServer(std::move(impl));
}

LocalPipeServer::LocalPipeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalPipeServer::LocalPipeServer(LocalPipeServer&&) noexcept = default;
LocalPipeServer& LocalPipeServer::operator=(LocalPipeServer&&) noexcept = default;
LocalPipeServer::~LocalPipeServer() = default;

const std::string& LocalPipeServer::address() const { return impl_->address; }

asio::awaitable<Result<LocalStream>> LocalPipeServer::accept(asio::any_io_executor stream_executor) {
  // Each accepted socket runs on stream_executor, which need not be the acceptor's executor.
  auto [ec, socket] = co_await impl_->acceptor.async_accept(stream_executor, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return io_error(ec);
  co_return LocalStream(std::make_unique<LocalStream::Impl>(std::move(socket)));
}

Result<LocalStream> open_local_pipe(const asio::any_io_executor& executor, std::string_view name, bool& busy) {
  busy = false;
  Socket socket(executor);
  boost::system::error_code ec;
  socket.connect(asio::local::stream_protocol::endpoint(socket_path(name)), ec);
  if (ec) {
    // busy is true only for try_again, so callers can tell that error from others such as a
    // missing socket.
    busy = ec == asio::error::try_again;
    return io_error(ec);
  }
  return LocalStream(std::make_unique<LocalStream::Impl>(std::move(socket)));
}

Result<std::pair<LocalStream, LocalStream>> local_stream_pair(const asio::any_io_executor& executor) {
  Socket a(executor), b(executor);
  boost::system::error_code ec;
  asio::local::connect_pair(a, b, ec);
  if (ec) return io_error(ec);
  return std::pair<LocalStream, LocalStream>(LocalStream(std::make_unique<LocalStream::Impl>(std::move(a))),
                                             LocalStream(std::make_unique<LocalStream::Impl>(std::move(b))));
}

}  // namespace kestrum::platform
