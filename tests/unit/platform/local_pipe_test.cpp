/*
 * Exercises the local socket server and its accept loop. The fixture points KESTRUM_DATA_DIR at a
 * fresh temporary folder, so LocalPipeServer::open places its socket under that folder's run
 * subfolder, and raw POSIX clients connect to the address the server reports. A coroutine spawned
 * on the same io_context accepts and reads, and io.run returns once that coroutine has ended.
 * serve_local_pipe is driven by a scripted AcceptClient, and its callbacks collect the streams
 * handed over and the failures.
 */
#include "platform/local_pipe.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace kestrum::platform {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

class LocalPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so tmpl names the new folder only after the
    // call, and only then is it copied into dir_.
    char tmpl[] = "/tmp/kestrum-pipe-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The previous value is kept so TearDown can restore it or unset it, and the override does not
    // leak into later tests.
    if (const char* old = std::getenv("KESTRUM_DATA_DIR")) saved_ = old;
    ::setenv("KESTRUM_DATA_DIR", (dir_ / "data").c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("KESTRUM_DATA_DIR", saved_->c_str(), 1);
    else
      ::unsetenv("KESTRUM_DATA_DIR");
    // This removes the socket, the run folder and everything the server created under the data
    // folder.
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::optional<std::string> saved_;
};

int connect_raw(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed sockaddr and a copy limit of one less than the buffer size keep sun_path
  // NUL-terminated; a longer path is cut.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // Callers test for -1, and the socket is closed first so a failed attempt leaves no descriptor
    // open.
    return -1;
  }
  return fd;
}

TEST_F(LocalPipeTest, ServesAClientInAPrivateFolderAndRefusesASecondServer) {
  asio::io_context io;
  auto server = LocalPipeServer::open(io.get_executor(), "kestrum-agent");
  ASSERT_TRUE(server.ok()) << server.error().report();
  // The address follows from the data folder as <data>/run/<name>.sock.
  EXPECT_EQ(server->address(), (dir_ / "data" / "run" / "kestrum-agent.sock").string());

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "data" / "run").c_str(), &st), 0);
  // Mode 0755 lets only the owner write in the folder, and that owner must be this process's
  // effective user.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  std::string received;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto stream = co_await server->accept(io.get_executor());
    EXPECT_TRUE(stream.ok());
    if (!stream.ok()) co_return;
    char buf[64];
    for (;;) {
      auto n = co_await stream->read_some(buf);
      // A zero-byte read is the client's close, and any error also ends the loop.
      if (!n.ok() || *n == 0) break;
      received.append(buf, *n);
    }
    auto st = co_await stream->write_all(std::string_view("bye"));
    EXPECT_FALSE(st.ok());  // the client has gone
  }, asio::detached);

  // This runs before io.run, so the accept coroutine has not started yet; the kernel queues the
  // connection on the listening socket and buffers the six bytes until accept and read_some take
  // them.
  const int fd = connect_raw(server->address());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "hello\n", 6), 6);
  ::close(fd);
  // The run returns only when the coroutine ends, which needs the client's close above; without it
  // read_some would wait forever.
  io.run();
  EXPECT_EQ(received, "hello\n");

  // The name is taken while the first server lives.
  auto second = LocalPipeServer::open(io.get_executor(), "kestrum-agent");
  ASSERT_FALSE(second.ok());
  // The failure must report the name as in use, not some other open error.
  EXPECT_NE(second.error().message().find("in use"), std::string::npos) << second.error().message();
}

TEST_F(LocalPipeTest, ReplacesALeftoverSocketAndTightensAWritableFolder) {
  const fs::path run = dir_ / "data" / "run";
  // The folder is made first and opened to everyone, so the server's open has to tighten it.
  fs::create_directories(run);
  ::chmod(run.c_str(), 0777);
  // A socket file that nobody serves, as a crashed agent leaves it.
  {
    asio::io_context io;
    auto old = LocalPipeServer::open(io.get_executor(), "kestrum-agent");
    ASSERT_TRUE(old.ok()) << old.error().report();
    // A hard link gives the socket's inode a second name. Once this scope destroys the server and
    // its context, renaming the link back leaves a socket file at the expected address with no
    // listener, whatever the server did with its own name.
    const std::string path = old->address();
    ::link(path.c_str(), (run / "keep").c_str());
  }
  fs::rename(run / "keep", run / "kestrum-agent.sock");

  asio::io_context io;
  auto server = LocalPipeServer::open(io.get_executor(), "kestrum-agent");
  ASSERT_TRUE(server.ok()) << server.error().report();
  struct stat st {};
  ASSERT_EQ(::stat(run.c_str(), &st), 0);
  // 0022 masks the group and other write bits, and the server must have cleared them.
  EXPECT_EQ(st.st_mode & 0022, 0u);
  // A successful connect shows that the leftover file was replaced by a listening socket.
  const int fd = connect_raw(server->address());
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

// Instances that fail, clients that come and go: the loop serves on after
// each failure, pausing first, and hands every client over.
TEST(ServeLocalPipe, NoFailingInstanceEndsTheServer) {
  using namespace std::chrono_literals;
  asio::io_context io;
  // What each accept gives, in order: a failure's text, or a client.
  std::deque<std::optional<std::string>> script{
      "All pipe instances are busy.", std::nullopt, "All pipe instances are busy.", "Access is denied.",
      std::nullopt, "The pipe is being closed."};
  std::vector<LocalStream> peers;
  // Each call consumes one script entry. A string becomes an Error, while nullopt makes a
  // connected stream pair: the far end is kept in peers and the near end is returned as the
  // client. Once the script is used up, the call waits on an hour-long timer so the loop idles
  // instead of spinning.
  AcceptClient accept = [&](asio::any_io_executor stream_executor) -> asio::awaitable<Result<LocalStream>> {
    if (script.empty()) {
      asio::steady_timer never(stream_executor, 1h);
      co_await never.async_wait(asio::use_awaitable);
    }
    std::optional<std::string> next = script.front();
    script.pop_front();
    if (next) co_return Error(*next);
    auto pair = local_stream_pair(stream_executor);
    if (!pair) co_return std::move(pair).error();
    peers.push_back(std::move(pair->second));
    co_return std::move(pair->first);
  };
  std::vector<std::string> failures;
  std::vector<LocalStream> clients;
  constexpr auto kPause = 20ms;
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> served_all;
  asio::co_spawn(io,
                 serve_local_pipe(
                     accept, kPause, [&](LocalStream stream) { clients.push_back(std::move(stream)); },
                     [&](const Error& e) {
                       failures.push_back(e.message());
                       // The fourth failure is the script's last, so this stamp marks a point by
                       // which every earlier pause has passed.
                       if (failures.size() == 4) served_all = std::chrono::steady_clock::now();
                     }),
                 asio::detached);
  // The context runs in 10 ms slices until the script is used up and the last failure is seen. The
  // 30-second limit makes a stuck loop fail the test rather than hang it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(script.empty() && served_all) && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);

  EXPECT_EQ(failures, (std::vector<std::string>{"All pipe instances are busy.", "All pipe instances are busy.",
                                                "Access is denied.", "The pipe is being closed."}));
  // The script's two nullopt entries give exactly two clients.
  ASSERT_EQ(clients.size(), 2u);
  // Three pauses of 20 ms put the fourth failure at least 60 ms after the start.
  ASSERT_TRUE(served_all);
  // The pauses after the first three failures lie behind the fourth.
  EXPECT_GE(*served_all - started, 3 * kPause);
  // The clients handed over are live conversations.
  bool heard = false;
  // The second peer is paired with the second client, so a byte written on one must arrive on the
  // other.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    (void)co_await peers[1].write_all(std::string_view("x"));
    char c = 0;
    Result<std::size_t> n = co_await clients[1].read_some(std::span<char>(&c, 1));
    heard = n.ok() && *n == 1 && c == 'x';
  }, asio::detached);
  // The byte gets up to 500 slices of 10 ms, about five seconds, to cross.
  for (int i = 0; i < 500 && !heard; ++i) io.run_for(10ms);
  EXPECT_TRUE(heard);
}

}  // namespace
}  // namespace kestrum::platform
