// The writer-first reader-writer lock: a writer gets in while readers keep
// overlapping, and a thread that asks again for a lock it holds for
// writing is stopped rather than left hanging.
#include "util/rwlocked.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace quarvex::util {
namespace {

using namespace std::chrono_literals;
using WriterFirstInt = RwLocked<int, WriterFirstMutex>;

TEST(WriterFirstMutexTest, AWriterGetsInWhileReadersKeepOverlapping) {
  // Four readers each hold the lock 4 ms at a time, staggered, so that
  // from the first moment on some reader always holds it: a lock that
  // admits new readers while one holds it never lets the writer in.
  WriterFirstInt value(0);
  std::atomic<bool> stop{false};
  std::atomic<int> holding{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::this_thread::sleep_for(1ms * r);
      while (!stop) {
        value.read([&](int) {
          if (holding.fetch_add(1) > 0) ++overlaps;
          std::this_thread::sleep_for(4ms);
          holding.fetch_sub(1);
        });
      }
    });
  }
  std::this_thread::sleep_for(50ms);
  auto writer = std::async(std::launch::async, [&] {
    value.write([](int& v) { v = 1; });
    stop = true;
  });
  // A generous bound: with the preference the writer waits about one
  // reader's turn.
  const bool in = writer.wait_for(30s) == std::future_status::ready;
  stop = true;
  for (auto& t : readers) t.join();
  writer.wait();
  EXPECT_TRUE(in);
  EXPECT_GT(overlaps.load(), 10);
  EXPECT_EQ(value.read([](int v) { return v; }), 1);
}

TEST(WriterFirstMutexDeathTest, ReadingUnderOnesOwnWriteLockIsFatal) {
  EXPECT_DEATH(
      {
        WriterFirstInt value(0);
        value.write([&](int&) { value.read([](int) {}); });
      },
      "reader-writer lock, read lock: Resource deadlock avoided");
}

}  // namespace
}  // namespace quarvex::util
