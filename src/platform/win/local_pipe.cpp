/*
 * Provides local byte streams over Windows named pipes, driven by Boost.Asio coroutines: a server
 * that creates one pipe instance per accept and waits for a client, a client connect, and an
 * in-process connected pair. Each open handle is wrapped in an asio stream_handle inside
 * LocalStream::Impl, so reads and writes complete through the executor. Every pipe created here
 * rejects remote clients, and the server's instances carry a security descriptor built from the
 * process's own user SID. Errors come back as Error values, and a client that leaves reads as end
 * of stream rather than failure.
 */
#include "platform/local_pipe.h"

#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <system_error>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/system_error.h"
#include "platform/win/own_user.h"
#include "platform/win/wide.h"

namespace kestrum::platform {

namespace asio = boost::asio;
using Handle = asio::windows::stream_handle;

namespace {

constexpr DWORD kBufferSize = 8192;

// System-category codes keep their number through Error::from_system; others carry only their
// message text.
Error io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return Error::from_system(std::error_code(ec.value(), std::system_category()));
  return Error(ec.message());
}

Error last_error() { return Error::from_system(last_system_error()); }

// The security descriptor lives in LocalAlloc'd memory.
struct LocalMemory {
  void* p = nullptr;
  ~LocalMemory() {
    if (p != nullptr) LocalFree(p);
  }
};

// ConnectNamedPipe on an overlapped instance, completed through the runtime.
asio::awaitable<std::tuple<boost::system::error_code>> wait_for_client(Handle& handle) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&handle](auto handler) {
        // overlapped_ptr binds the OVERLAPPED to the handle's executor; the wrapped handler drops
        // the byte count and passes on only the error.
        asio::windows::overlapped_ptr op(
            handle.get_executor(),
            [h = std::move(handler)](boost::system::error_code ec, std::size_t) mutable { std::move(h)(ec); });
        const BOOL ok = ConnectNamedPipe(handle.native_handle(), op.get());
        const DWORD err = GetLastError();
        if (!ok && (err == ERROR_PIPE_CONNECTED || err == ERROR_NO_DATA)) {
          // The client came between creation and the wait (and may have
          // left already): no completion packet will follow. One that left
          // is a connection all the same, whose stream reads the end; as a
          // failure it would let any user end the server by opening and
          // closing the pipe.
          op.complete(boost::system::error_code(), 0);
        } else if (!ok && err != ERROR_IO_PENDING) {
          // Any other immediate failure completes at once with that error.
          op.complete(boost::system::error_code(static_cast<int>(err), boost::system::system_category()), 0);
        } else {
          // Otherwise the wait is pending: ownership passes to the I/O, and the completion later
          // invokes the handler.
          op.release();
        }
      },
      token);
}

// Makes each pair's pipe name unique within the process.
std::atomic<unsigned> pair_counter{0};

}  // namespace

// executor is copied from the handle, so executor() can return a reference that stays valid.
struct LocalStream::Impl {
  explicit Impl(Handle h) : handle(std::move(h)), executor(handle.get_executor()) {}
  Handle handle;
  asio::any_io_executor executor;
};

LocalStream::LocalStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalStream::LocalStream(LocalStream&&) noexcept = default;
LocalStream& LocalStream::operator=(LocalStream&&) noexcept = default;
LocalStream::~LocalStream() = default;

const asio::any_io_executor& LocalStream::executor() const { return impl_->executor; }

// Returns 0 bytes at end of stream, whether it is reported as eof, a broken pipe or a disconnected
// pipe. Any other error is returned as Error.
asio::awaitable<Result<std::size_t>> LocalStream::read_some(std::span<char> buffer) {
  auto [ec, n] = co_await impl_->handle.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                        asio::as_tuple(asio::use_awaitable));
  // A pipe whose client has gone reports a broken pipe rather than the end.
  if (ec == asio::error::eof || ec == asio::error::broken_pipe ||
      (ec.category() == boost::system::system_category() && ec.value() == ERROR_PIPE_NOT_CONNECTED))
    co_return std::size_t{0};
  if (ec) co_return io_error(ec);
  co_return n;
}

// async_write keeps writing until all of data is written or an error occurs; a partial count
// before an error is not reported.
asio::awaitable<Status> LocalStream::write_all(std::span<const char> data) {
  auto [ec, n] = co_await asio::async_write(impl_->handle, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return io_error(ec);
  co_return ok_status();
}

// Errors from closing are discarded; the caller gets nothing back.
void LocalStream::close() {
  boost::system::error_code ignored;
  impl_->handle.close(ignored);
}

// Pending operations on the handle complete with an aborted error, and errors from cancel itself
// are discarded.
void LocalStream::cancel() {
  boost::system::error_code ignored;
  impl_->handle.cancel(ignored);
}

// The const_cast only lets native_handle be called through a const stream.
Result<std::uint32_t> LocalStream::server_process_id() const {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(const_cast<Handle&>(impl_->handle).native_handle(), &pid)) return last_error();
  return static_cast<std::uint32_t>(pid);
}

// first_instance is cleared after the first successful CreateNamedPipeW, so only the first
// instance requires the name to be new.
struct LocalPipeServer::Impl {
  std::wstring name;
  std::string address;
  std::wstring sddl;
  bool first_instance = true;
};

Result<LocalPipeServer> LocalPipeServer::open(const asio::any_io_executor&, std::string_view name,
                                              LocalPipeAccess access) {
  auto impl = std::make_unique<Impl>();
  Result<std::wstring> sid = win::own_user_sid();
  if (!sid) return std::move(sid).error();
  impl->sddl = access == LocalPipeAccess::AdministratorsOnly ? admin_pipe_sddl(*sid) : local_pipe_sddl(*sid);
  impl->address = fmt::format("\\\\.\\pipe\\{}", name);
  impl->name = win::to_wide(impl->address);
  return LocalPipeServer(std::move(impl));
}

LocalPipeServer::LocalPipeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalPipeServer::LocalPipeServer(LocalPipeServer&&) noexcept = default;
LocalPipeServer& LocalPipeServer::operator=(LocalPipeServer&&) noexcept = default;
LocalPipeServer::~LocalPipeServer() = default;

const std::string& LocalPipeServer::address() const { return impl_->address; }

// Creates a fresh pipe instance on every call, so each call yields one client, and rebuilds the
// security descriptor from the stored SDDL each time.
asio::awaitable<Result<LocalStream>> LocalPipeServer::accept(asio::any_io_executor stream_executor) {
  LocalMemory sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(impl_->sddl.c_str(), SDDL_REVISION_1, &sd.p, nullptr))
    co_return last_error();
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd.p;
  sa.bInheritHandle = FALSE;

  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if the pipe name already exists, so the
  // server never joins a pipe created elsewhere.
  if (impl_->first_instance) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  const HANDLE raw = CreateNamedPipeW(impl_->name.c_str(), open_mode,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                      PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, &sa);
  if (raw == INVALID_HANDLE_VALUE) co_return last_error();
  // Cleared only after success, so a failed first creation is retried with the flag the next time.
  impl_->first_instance = false;

  Handle handle(stream_executor);
  boost::system::error_code ec;
  handle.assign(raw, ec);
  // After a failed assign the handle does not own raw yet, so it is closed here.
  if (ec) {
    CloseHandle(raw);
    co_return io_error(ec);
  }
  std::tie(ec) = co_await wait_for_client(handle);
  // On failure the stream_handle's destructor closes the instance.
  if (ec) co_return io_error(ec);
  co_return LocalStream(std::make_unique<LocalStream::Impl>(std::move(handle)));
}

// Connects as a client. busy is set only when the open fails with ERROR_PIPE_BUSY, and any other
// failure leaves it false. SECURITY_IDENTIFICATION limits the server to identifying this client,
// not acting as it.
Result<LocalStream> open_local_pipe(const asio::any_io_executor& executor, std::string_view name, bool& busy) {
  busy = false;
  const std::wstring path = win::to_wide(fmt::format("\\\\.\\pipe\\{}", name));
  const HANDLE raw = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    busy = GetLastError() == ERROR_PIPE_BUSY;
    return last_error();
  }
  Handle handle(executor);
  boost::system::error_code ec;
  handle.assign(raw, ec);
  if (ec) {
    CloseHandle(raw);
    return io_error(ec);
  }
  return LocalStream(std::make_unique<LocalStream::Impl>(std::move(handle)));
}

// Makes a connected pair inside this process by creating a single-instance pipe under a
// per-process, per-call name and opening it at once; the client's open connects the instance. The
// pipe gets the default security descriptor.
Result<std::pair<LocalStream, LocalStream>> local_stream_pair(const asio::any_io_executor& executor) {
  const std::wstring name = win::to_wide(
      fmt::format("\\\\.\\pipe\\kestrum-pair-{}-{}", GetCurrentProcessId(), pair_counter.fetch_add(1)));
  const HANDLE server = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kBufferSize, kBufferSize, 0,
      nullptr);
  if (server == INVALID_HANDLE_VALUE) return last_error();
  const HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
  if (client == INVALID_HANDLE_VALUE) {
    Error e = last_error();
    CloseHandle(server);
    return e;
  }
  Handle a(executor), b(executor);
  boost::system::error_code ec;
  a.assign(server, ec);
  if (ec) {
    CloseHandle(server);
    CloseHandle(client);
    return io_error(ec);
  }
  // From here the server handle belongs to a, whose destructor closes it, so only client is closed
  // by hand.
  b.assign(client, ec);
  if (ec) {
    CloseHandle(client);
    return io_error(ec);
  }
  return std::pair<LocalStream, LocalStream>(LocalStream(std::make_unique<LocalStream::Impl>(std::move(a))),
                                             LocalStream(std::make_unique<LocalStream::Impl>(std::move(b))));
}

}  // namespace kestrum::platform
