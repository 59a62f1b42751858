// Sends that do not wait, or wait only until a deadline.
#include "util/channel.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace quarvex::util {
namespace {

TEST(ChannelSendTest, TrySendTellsFullFromDisconnected) {
  auto ch = Channel<int>::bounded(2);
  auto tx = ch.sender();
  // Held in an optional so that the receiver can be destroyed halfway through the test.
  std::optional<Receiver<int>> rx(ch.receiver());
  EXPECT_EQ(tx.try_send(1), SendStatus::Ok);
  EXPECT_EQ(tx.try_send(2), SendStatus::Ok);
  EXPECT_EQ(tx.try_send(3), SendStatus::Full);
  EXPECT_EQ(*rx->recv(), 1);
  EXPECT_EQ(tx.try_send(4), SendStatus::Ok);
  EXPECT_EQ(*rx->recv(), 2);
  EXPECT_EQ(*rx->recv(), 4);
  // With its receiver gone the channel counts as disconnected, although the channel object and the
  // sender still exist.
  rx.reset();
  EXPECT_EQ(tx.try_send(5), SendStatus::Disconnected);
  // Never full when unbounded.
  auto open = Channel<int>::unbounded();
  // The receiver is kept alive through the loop, since without one the sends would report
  // Disconnected.
  auto open_rx = open.receiver();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(open.sender().try_send(i), SendStatus::Ok);
}

TEST(ChannelSendTest, SendUntilGivesUpOnAFullChannelOnly) {
  auto ch = Channel<int>::bounded(1);
  auto tx = ch.sender();
  auto rx = ch.receiver();
  // A function and not a value, so each call gets a fresh deadline 20 ms ahead.
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };
  EXPECT_EQ(tx.send_until(1, soon()), SendStatus::Ok);
  EXPECT_EQ(tx.send_until(2, soon()), SendStatus::Full);
  // Room made while it waits lets it through.
  std::thread taker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)rx.recv();
  });
  // The deadline is far beyond the 10 ms pause, so Full here would mean that the freed slot did
  // not wake the sender.
  EXPECT_EQ(tx.send_until(3, std::chrono::steady_clock::now() + std::chrono::seconds(30)), SendStatus::Ok);
  taker.join();
  EXPECT_EQ(*rx.recv(), 3);
  // A receiver that leaves wakes a waiting sender.
  EXPECT_EQ(tx.try_send(4), SendStatus::Ok);
  // The lambda is mutable because it moves the receiver on into a local, whose end destroys it
  // while the sender may be waiting.
  std::thread leaver([rx = std::move(rx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Receiver<int> gone = std::move(rx);
  });
  EXPECT_EQ(tx.send_until(5, std::chrono::steady_clock::now() + std::chrono::seconds(30)),
            SendStatus::Disconnected);
  leaver.join();
}

}  // namespace
}  // namespace quarvex::util
