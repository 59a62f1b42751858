#include "new_index/write_behind.h"

#include <gtest/gtest.h>

#include "../no_threads.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace quarvex::new_index::schema {
namespace {

// Commits reach the database in submission order even when a later write
// is prepared first: what ingests a batch must never overtake the one
// before it, whose rows an equal key of the later batch overwrites.
TEST(WriteBehind, CommitsRunInSubmissionOrderWhateverThePreparationTakes) {
  std::mutex mu;
  std::vector<int> prepared, committed;
  std::atomic<int> in_flight{0}, most_in_flight{0};
  {
    WriteBehind writer;
    for (int i = 0; i < 6; ++i) {
      writer.submit([&, i]() -> WriteBehind::Commit {
        const int now = ++in_flight;
        for (int seen = most_in_flight; seen < now && !most_in_flight.compare_exchange_weak(seen, now);) {
        }
        // Every even write takes longer to prepare than the odd one after it.
        if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        {
          std::lock_guard<std::mutex> lock(mu);
          prepared.push_back(i);
        }
        return [&, i] {
          std::lock_guard<std::mutex> lock(mu);
          committed.push_back(i);
          --in_flight;
        };
      });
    }
    writer.wait();
    EXPECT_EQ(committed, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // Submitting waits for the oldest of two writes in flight, never more.
    EXPECT_LE(most_in_flight.load(), 2);
    writer.submit([&]() -> WriteBehind::Commit { return [&] { committed.push_back(6); }; });
  }
  // Dropping the writer waits for what was submitted.
  EXPECT_EQ(committed.size(), 7u);
  EXPECT_EQ(prepared.size(), 6u);
}

// With no thread to spare every write runs in line, in order, and the rows
// are freed in line too: the update goes on.
TEST(WriteBehind, WithoutThreadsTheWritesRunInLine) {
  if (!quarvex::testing::can_take_threads_away()) GTEST_SKIP() << "needs root to run a child as another user";
  const int result = quarvex::testing::run_without_threads([] {
    std::vector<int> committed;
    WriteBehind writer;
    for (int i = 0; i < 4; ++i) {
      writer.submit([&, i]() -> WriteBehind::Commit {
        writer.free_later(std::vector<DBRow>(3));
        return [&, i] { committed.push_back(i); };
      });
      if (committed.size() != static_cast<size_t>(i + 1)) return 1;
    }
    writer.wait();
    return committed == std::vector<int>{0, 1, 2, 3} ? 0 : 2;
  });
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace quarvex::new_index::schema
