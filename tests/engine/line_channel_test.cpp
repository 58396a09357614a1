// The line channel between a job's readers and the job: order, the end of the senders,
// and the limit of queued bytes that makes a fast sender wait.
#include "platform/line_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvan {
namespace {

using namespace std::chrono_literals;

// Every send happens on this one thread before anything is taken, so a send that waited for room
// would hang the test here.
TEST(LineChannel, WithoutALimitSendersNeverWait) {
  auto [sender, receiver] = LineChannel::make();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(sender.send(std::string(100, 'x')));
  std::string line;
  int received = 0;
  while (receiver.try_receive(line)) ++received;
  EXPECT_EQ(received, 10000);
}

TEST(LineChannel, FullChannelHoldsTheSenderUntilTheReceiverTakesLines) {
  // Each line is 201 or 202 bytes, so about five of them reach the limit of 1000; the bound of 10
  // below leaves slack for how the channel counts.
  auto [sender, receiver] = LineChannel::make(1000);
  std::atomic<int> sent{0};
  // The sender moves into the thread's callable and is destroyed with it when the thread ends,
  // which is what later gives the receiver its closed outcome.
  std::thread producer([&, sender = std::move(sender)]() mutable {
    for (int i = 0; i < 50; ++i) {
      if (!sender.send(std::to_string(i) + std::string(200, '.'))) return;
      ++sent;
    }
  });
  // Nothing is taken yet: the producer stops at the limit, whatever the pace.
  std::this_thread::sleep_for(50ms);
  EXPECT_LT(sent.load(), 10);
  EXPECT_GT(sent.load(), 0);

  std::vector<std::string> lines;
  std::string line;
  // The loop ends only on closed, so all 50 lines must arrive first; five seconds without a line
  // is another outcome and fails the assertion.
  for (;;) {
    auto got = receiver.receive_for(5s, line);
    if (got == LineReceiver::Outcome::closed) break;
    ASSERT_EQ(got, LineReceiver::Outcome::line);
    lines.push_back(line);
  }
  producer.join();
  ASSERT_EQ(lines.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(lines[i].starts_with(std::to_string(i) + ".")) << i;
}

TEST(LineChannel, LineLongerThanTheLimitStillPasses) {
  // A sender that waited until 1000 bytes fit under a limit of 16 would wait forever.
  auto [sender, receiver] = LineChannel::make(16);
  std::thread producer([&, sender = std::move(sender)]() mutable {
    EXPECT_TRUE(sender.send(std::string(1000, 'a')));
    EXPECT_TRUE(sender.send(std::string(1000, 'b')));
  });
  std::string line;
  ASSERT_EQ(receiver.receive_for(5s, line), LineReceiver::Outcome::line);
  EXPECT_EQ(line, std::string(1000, 'a'));
  ASSERT_EQ(receiver.receive_for(5s, line), LineReceiver::Outcome::line);
  EXPECT_EQ(line, std::string(1000, 'b'));
  producer.join();
  EXPECT_EQ(receiver.receive_for(5s, line), LineReceiver::Outcome::closed);
}

TEST(LineChannel, EmptyLinesTakeRoomToo) {
  auto [sender, receiver] = LineChannel::make(1000);
  std::atomic<int> sent{0};
  std::thread producer([&, sender = std::move(sender)]() mutable {
    for (int i = 0; i < 1000; ++i) {
      if (!sender.send(std::string())) return;
      ++sent;
    }
  });
  std::this_thread::sleep_for(50ms);
  // The lines hold no text at all, so counting text alone would never reach the limit and all 1000
  // sends would be through by now.
  EXPECT_LT(sent.load(), 1000);
  std::string line;
  int received = 0;
  while (receiver.receive_for(5s, line) == LineReceiver::Outcome::line) ++received;
  producer.join();
  EXPECT_EQ(received, 1000);
}

TEST(LineChannel, WaitingSenderIsLetGoWhenTheReceiverGoes) {
  auto channel = LineChannel::make(100);
  // The optional lets the receiver be destroyed in the middle of the test, while the producer is
  // waiting.
  std::optional<LineReceiver> receiver(std::move(channel.second));
  std::atomic<bool> refused{false};
  std::thread producer([&, sender = std::move(channel.first)]() mutable {
    while (sender.send(std::string(50, 'x'))) {
    }
    refused = true;
  });
  std::this_thread::sleep_for(20ms);
  // Still false here means the producer is held in send, not turned away by a full channel.
  EXPECT_FALSE(refused.load());
  receiver.reset();
  producer.join();
  EXPECT_TRUE(refused.load());
}

}  // namespace
}  // namespace tolvan
