// The shared pool's loops under a lock: a loop started by a thread that
// holds a lock runs only its own tasks while it waits, never another
// loop's, which may want that lock.
#include "util/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "util/rwlocked.h"

namespace quarvex::util {
namespace {

using namespace std::chrono_literals;

TEST(ParallelTest, ALoopUnderAWriteLockRunsOnlyItsOwnTasks) {
  // One task of an outer loop takes the write lock and starts an inner
  // loop; the outer loop's other tasks stand for work that wants the lock
  // (a spend lookup wants the mempool's read lock). Had the holder's
  // thread, waiting for the inner loop, run one of them, that task would
  // have asked for the lock its own thread holds: a fatal fault of the
  // writer-first lock, or a deadlock with another. Each records where it
  // runs instead of asking, so that the pool's threads stay free to share
  // the inner loop and the holder has to wait for them.
  RwLocked<int, WriterFirstMutex> value(0);
  std::atomic<std::thread::id> holder{};
  std::atomic<int> foreign{0};
  std::atomic<int> inner{0};
  const size_t width = static_cast<size_t>(parallel::width());
  parallel::for_each_index(256 * width, [&](size_t i) {
    if (i == 0) {
      value.write([&](int& v) {
        holder = std::this_thread::get_id();
        parallel::for_each_index(8 * width, [&](size_t) {
          std::this_thread::sleep_for(5ms);
          ++inner;
        });
        holder = std::thread::id{};
        v += 1;
      });
      return;
    }
    if (holder.load() == std::this_thread::get_id()) ++foreign;
    std::this_thread::sleep_for(1ms);
  });
  EXPECT_EQ(foreign.load(), 0);
  EXPECT_EQ(inner.load(), static_cast<int>(8 * width));
  EXPECT_EQ(value.read([](int v) { return v; }), 1);
}

}  // namespace
}  // namespace quarvex::util
