// The fake management server as a program of its own, for running the agent
// by hand: it serves ws (or wss with a test CA) on loopback, answers auth and
// heartbeats, and prints every frame of the exchange until interrupted.
//
//   kestrum-fake-server [--port N] [--tls] [--url-file PATH] [--ca-file PATH]
//                       [--burst COUNT BYTES] [--stall COUNT] [--send TEXT]...
//
// --burst: once the agent has reported its network state, send COUNT "ack"
// messages of BYTES each, then a ping with the payload "after-burst".
// --stall: the first connection stops reading once its auth is answered and
// is sent COUNT "cancel_command" messages, as a hung server process would
// leave it; later connections are served as usual.
// --send: once the agent has reported its network state, send TEXT as a text
// frame (repeatable; in the order given).
// Frames of 64 KiB and more are printed shortened.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "test_ca.h"

namespace {

std::atomic<bool> stop{false};

void on_signal(int) { stop = true; }

const char* kind_name(kestrum::test::FrameKind kind) {
  switch (kind) {
    case kestrum::test::FrameKind::Text: return "text";
    case kestrum::test::FrameKind::Binary: return "binary";
    case kestrum::test::FrameKind::Ping: return "ping";
    case kestrum::test::FrameKind::Pong: return "pong";
    case kestrum::test::FrameKind::Close: return "close";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrum::test;
  FakeServerOptions options;
  std::string url_file, ca_file;
  std::size_t burst_count = 0, burst_bytes = 0, stall_count = 0;
  std::vector<std::string> sends;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--port" && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
    } else if (arg == "--url-file" && i + 1 < argc) {
      url_file = argv[++i];
    } else if (arg == "--ca-file" && i + 1 < argc) {
      ca_file = argv[++i];
    } else if (arg == "--stall" && i + 1 < argc) {
      stall_count = std::stoul(argv[++i]);
    } else if (arg == "--send" && i + 1 < argc) {
      sends.push_back(argv[++i]);
    } else if (arg == "--burst" && i + 2 < argc) {
      burst_count = std::stoul(argv[++i]);
      burst_bytes = std::stoul(argv[++i]);
    } else {
      std::cerr << "usage: kestrum-fake-server [--port N] [--tls] [--url-file PATH] [--ca-file PATH] "
                   "[--burst COUNT BYTES] [--stall COUNT] [--send TEXT]...\n";
      return 2;
    }
  }
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);

  FakeServer server(options);
  server.set_ack_heartbeats(true);
  server.on_auth([&server](const std::string&) {
    const std::string ack = auth_ack_frame(true, server.agent_id());
    std::cout << "[fake-server] -> " << ack << std::endl;
    return std::vector<std::string>{ack};
  });
  if (stall_count > 0)
    server.stall_after_auth(std::vector<std::string>(
        stall_count, R"({"type":"cancel_command","payload":{"command_id":"0e4a3b2c-1d0f-4e5a-9b8c-7d6e5f4a3b2c"}})"));
  if (!ca_file.empty()) std::ofstream(ca_file) << shared_test_ca().cert_pem;
  if (!url_file.empty()) std::ofstream(url_file) << server.ws_url();
  std::cout << "[fake-server] listening on " << server.ws_url() << std::endl;

  std::size_t shown = 0;
  int connections = 0;
  while (!stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (server.connections() != connections) {
      connections = server.connections();
      std::cout << "[fake-server] connection " << connections << " accepted" << std::endl;
    }
    const std::vector<ReceivedFrame> frames = server.frames();
    for (; shown < frames.size(); ++shown) {
      const ReceivedFrame& f = frames[shown];
      std::cout << "[fake-server] <- (" << f.connection << ", " << kind_name(f.kind) << ") ";
      if (f.data.size() < 64 * 1024)
        std::cout << f.data << std::endl;
      else
        std::cout << f.data.substr(0, 200) << "... (" << f.data.size() << " bytes)" << std::endl;
      if (!sends.empty() && f.kind == FrameKind::Text && FakeServer::type_of(f.data) == "network_state") {
        for (const std::string& text : sends) {
          server.send_text(text);
          std::cout << "[fake-server] -> " << text << std::endl;
        }
        sends.clear();
      }
      if (burst_count > 0 && f.kind == FrameKind::Text && FakeServer::type_of(f.data) == "network_state") {
        const std::string head = R"({"type":"ack","payload":{"message_id":")";
        const std::string tail = R"("}})";
        const std::string ack = head + std::string(burst_bytes - head.size() - tail.size(), 'x') + tail;
        for (std::size_t n = 0; n < burst_count; ++n) server.send_text(ack);
        server.send_ping("after-burst");
        std::cout << "[fake-server] -> " << burst_count << " ack messages of " << burst_bytes << " bytes" << std::endl;
        burst_count = 0;
      }
      if (f.kind == FrameKind::Text && FakeServer::type_of(f.data) == "heartbeat")
        std::cout << "[fake-server] -> {\"type\":\"ack\",...}" << std::endl;
    }
  }
  std::cout << "[fake-server] stopped" << std::endl;
  return 0;
}
