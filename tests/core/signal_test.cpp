#include "signal.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

namespace quarvex::signal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bitcoin::BlockHash some_hash() {
  bitcoin::BlockHash h;
  h.data[0] = 1;
  return h;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

TEST(WaiterTest, TimeoutIsSuccess) {
  auto m = Waiter::manual();
  auto t0 = Clock::now();
  EXPECT_TRUE(m.waiter.wait(200ms, true).ok());
  EXPECT_GE(seconds_since(t0), 0.2);
}

TEST(WaiterTest, UnacceptedNotificationIsConsumedAndTheOriginalDeadlineHolds) {
  auto m = Waiter::manual();
  std::thread notifier([&] {
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(m.block_sender.send(some_hash()).ok());
  });
  auto t0 = Clock::now();
  EXPECT_TRUE(m.waiter.wait(1000ms, false).ok());
  double elapsed = seconds_since(t0);
  notifier.join();
  EXPECT_GE(elapsed, 1.0);
  // Ended at the deadline set when the wait began (1.0 s), not a full
  // duration after the hash (1.6 s).
  EXPECT_LT(elapsed, 1.45);
  // The hash was taken: the slot is free again and the next send does not block.
  EXPECT_TRUE(m.block_sender.send(some_hash()).ok());
}

TEST(WaiterTest, AcceptedNotificationEndsTheWait) {
  auto m = Waiter::manual();
  ASSERT_TRUE(m.block_sender.send(some_hash()).ok());
  auto t0 = Clock::now();
  EXPECT_TRUE(m.waiter.wait(60s, true).ok());
  EXPECT_LT(seconds_since(t0), 30.0);
  // SIGUSR1 works the same way.
  ASSERT_TRUE(m.signal_sender.send(SIGUSR1).ok());
  EXPECT_TRUE(m.waiter.wait(60s, true).ok());
  EXPECT_LT(seconds_since(t0), 30.0);
}

TEST(WaiterTest, StopSignalsInterruptAndStay) {
  auto m = Waiter::manual();
  ASSERT_TRUE(m.signal_sender.send(SIGTERM).ok());
  Status s = m.waiter.wait(60s, false);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrorKind::Tag::Interrupt));
  EXPECT_EQ(s.error().display(), "Iterrupted by signal 15");
  // The stop is remembered: a later wait on a copy (another thread's
  // back-off, then the main loop) gets the same Interrupt at once.
  Waiter copy = m.waiter;
  Status again;
  std::thread([&] { again = copy.wait(60s, true); }).join();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind().signal, SIGTERM);
}

TEST(WaiterTest, EachSignalGoesToExactlyOneWait) {
  auto m = Waiter::manual();
  std::atomic<int> interrupted{0}, timed_out{0};
  auto body = [&] {
    Status s = m.waiter.wait(700ms, false);
    (s.ok() ? timed_out : interrupted).fetch_add(1);
  };
  std::thread a(body), b(body);
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(m.signal_sender.send(SIGINT).ok());
  a.join();
  b.join();
  EXPECT_EQ(interrupted.load(), 1);
  EXPECT_EQ(timed_out.load(), 1);
}

TEST(WaiterTest, PendingSignalReachesTheNextWait) {
  auto m = Waiter::manual();
  ASSERT_TRUE(m.signal_sender.send(SIGINT).ok());
  std::this_thread::sleep_for(50ms);  // nobody waits yet
  Status s = m.waiter.wait(60s, true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind().signal, SIGINT);
}

TEST(WaiterTest, DroppedSenderDisconnects) {
  auto m = Waiter::manual();
  {
    BlockSender gone = std::move(m.block_sender);
  }
  Status s = m.waiter.wait(60s, true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "signal hook channel disconnected");
}

TEST(WaiterTest, NoWaiterLeftFailsTheSend) {
  auto m = Waiter::manual();
  BlockSender sender = m.block_sender;
  { Waiter gone = std::move(m.waiter); }
  EXPECT_FALSE(sender.send(some_hash()).ok());
}

// Process signals need a process of their own: start() hooks them for good.
TEST(WaiterProcessTest, RealSignals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](int sig, bool accept) {
    auto started = Waiter::start();
    ::kill(::getpid(), sig);
    Status s = started.waiter.wait(20s, accept);
    if (s.ok()) std::_Exit(100);
    if (!s.error().is(ErrorKind::Tag::Interrupt)) std::_Exit(101);
    std::_Exit(s.error().kind().signal);
  };
  EXPECT_EXIT(run(SIGTERM, false), ::testing::ExitedWithCode(SIGTERM), "");
  EXPECT_EXIT(run(SIGINT, false), ::testing::ExitedWithCode(SIGINT), "");
  // SIGUSR1 is a notification: accepted, it ends the wait with success.
  EXPECT_EXIT(run(SIGUSR1, true), ::testing::ExitedWithCode(100), "");
  // Unaccepted, it is consumed; a SIGTERM later in the same wait still stops it.
  auto usr1_then_term = [] {
    auto started = Waiter::start();
    ::kill(::getpid(), SIGUSR1);
    std::thread([] {
      std::this_thread::sleep_for(300ms);
      ::kill(::getpid(), SIGTERM);
    }).detach();
    Status s = started.waiter.wait(20s, false);
    std::_Exit(s.ok() ? 100 : s.error().kind().signal);
  };
  EXPECT_EXIT(usr1_then_term(), ::testing::ExitedWithCode(SIGTERM), "");
}

}  // namespace
}  // namespace quarvex::signal
