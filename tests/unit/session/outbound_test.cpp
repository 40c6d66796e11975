// The outbound queue's bound in bytes: producers of large messages wait for
// room in arrival order, and a message larger than the bound still gets out.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "core/runtime.h"
#include "outbound_messages.h"
#include "session/outbound.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
using protocol::AgentMessage;
using transport::OutboundQueue;
using transport::PushResult;

// The channel id names the message; the error text gives it its size.
AgentMessage sized(const std::string& name, std::size_t bytes) {
  return AgentMessage::TunnelError{name, std::string(bytes, 'x')};
}

std::string name_of(const AgentMessage& m) { return std::get<AgentMessage::TunnelError>(m.value).channel_id; }

bool eventually(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class OutboundBytes : public ::testing::Test {
 protected:
  // Pushes in the background. The runtime has one thread, which starts the
  // pushes in the order they are handed over: they join the line in order.
  void push_in_order(std::vector<AgentMessage> messages) {
    for (AgentMessage& m : messages)
      boost::asio::co_spawn(runtime_.context(), push_one(std::move(m)), boost::asio::detached);
  }
  boost::asio::awaitable<void> push_one(AgentMessage message) {
    const std::string name = name_of(message);
    const bool sent = co_await queue_->push(std::move(message));
    std::lock_guard<std::mutex> hold(mutex_);
    if (sent) pushed_.push_back(name);
  }
  std::size_t pushed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return pushed_.size();
  }
  std::vector<std::string> taken_until(std::size_t count) {
    std::vector<std::string> out;
    eventually([&] {
      while (auto m = pop_message(*queue_)) out.push_back(name_of(*m));
      return out.size() >= count;
    });
    return out;
  }

  std::shared_ptr<OutboundQueue> queue_ = std::make_shared<OutboundQueue>(100, 10'000);
  std::mutex mutex_;
  std::vector<std::string> pushed_;
  Runtime runtime_{1};  // stopped first: a push still waiting finds the queue
};

TEST_F(OutboundBytes, LargeMessagesWaitForRoomInBytesAndKeepTheirOrder) {
  // Two of 4 kB fit in 10 kB; the third waits, and the small one behind it
  // waits too rather than overtake it, with the message count far from full.
  push_in_order({sized("a", 4000), sized("b", 4000), sized("c", 4000), sized("d", 10)});
  ASSERT_TRUE(eventually([&] { return pushed() == 2; }));
  std::this_thread::sleep_for(50ms);  // give a wrongly admitted push the time to show
  EXPECT_EQ(pushed(), 2u);
  AgentMessage small = sized("e", 10);
  EXPECT_EQ(queue_->try_push(small), PushResult::Full) << "a push that does not wait does not jump the line";
  EXPECT_GT(queue_->bytes(), 8000u);
  EXPECT_LE(queue_->bytes(), 10'000u);

  EXPECT_EQ(taken_until(4), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(eventually([&] { return pushed() == 4; }));
  EXPECT_EQ(queue_->bytes(), 0u);
}

TEST_F(OutboundBytes, MessageLargerThanTheBoundGoesOutAloneOnceTheQueueIsEmpty) {
  push_in_order({sized("small", 100), sized("huge", 50'000), sized("after", 100)});
  ASSERT_TRUE(eventually([&] { return pushed() == 1; }));
  EXPECT_EQ(taken_until(3), (std::vector<std::string>{"small", "huge", "after"}));

  // Alone in an empty queue, it does not have to wait at all.
  AgentMessage huge = sized("again", 50'000);
  EXPECT_EQ(queue_->try_push(huge), PushResult::Sent);
  queue_->close();
}

// The byte bound counts each message by its size, so what a queued message
// holds must not be much more than that: growing its text as it was written
// left up to its size again in spare room, and a queue full of log uploads
// held twice its bound.
TEST(OutboundFrameMemory, AQueuedMessageHoldsLittleMoreThanItsSize) {
  const auto log_upload = [](std::size_t lines, std::size_t line_bytes) {
    protocol::LogUploadPayload payload;
    for (std::size_t i = 0; i < lines; ++i) {
      protocol::LogLine line;
      line.log_ts = protocol::Timestamp(1773144000 + static_cast<std::int64_t>(i), 123456000);
      line.level = "INFO";
      line.message = fmt::format("kestrum_agent::metrics: sample {} {}", i, std::string(line_bytes, 'm'));
      line.raw_line = "2026-03-10T12:00:00.123456Z  INFO " + line.message;
      payload.lines.push_back(std::move(line));
    }
    return AgentMessage(AgentMessage::LogUpload{std::move(payload)});
  };
  const auto command_output = [](std::size_t bytes) {
    protocol::CommandResultPayload result;
    result.stdout_text = std::string(bytes, 'o');
    return AgentMessage(AgentMessage::CommandResult{result});
  };
  struct Case {
    std::string name;
    AgentMessage message;
  };
  const Case cases[] = {
      // The log upload's own message sizes: up to 5000 lines and 256 KiB.
      {"log upload of 5000 lines", log_upload(5000, 0)},
      {"log upload of 256 KiB", log_upload(1800, 40)},
      {"log upload of one line of 2 MiB", log_upload(1, 2 * 1024 * 1024)},
      {"command output of 3 MB", command_output(3'000'000)},
      {"command output just past a power of two", command_output(70'000)},
      {"heartbeat", AgentMessage(AgentMessage::Heartbeat{})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundQueue queue;
    AgentMessage message = c.message;
    ASSERT_EQ(queue.try_push(message), PushResult::Sent);
    std::optional<transport::OutboundFrame> frame = queue.try_pop();
    ASSERT_TRUE(frame && frame->text.ok());
    const protocol::SplitText& text = *frame->text;
    std::size_t held = text.text.capacity();
    for (const protocol::SplitText::Splice& splice : text.splices) held += splice.bytes->capacity();
    EXPECT_LE(held, frame->bytes() + frame->bytes() / 32 + 4096)
        << "size " << frame->bytes() << ", text's capacity " << text.text.capacity();
  }
}

}  // namespace
}  // namespace kestrum::test
