#include "util/pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "util/rwlocked.h"

namespace quarvex::util {
namespace {

std::string own_thread_name() {
  std::ifstream in("/proc/thread-self/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

// Waits until `n` jobs have signalled.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  size_t count = 0;  // protected by mu
  void arrive() {
    std::lock_guard lock(mu);
    ++count;
    cv.notify_all();
  }
  void wait(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return count >= n; });
  }
};

TEST(NamedPoolTest, OneThreadRunsJobsInOrderUnderItsName) {
  NamedPool pool("jobs", 1);
  EXPECT_EQ(pool.size(), 1u);
  Latch done;
  std::vector<int> order;  // written by the one pool thread only
  std::string name;
  for (int i = 0; i < 50; ++i) {
    pool.submit([&, i] {
      order.push_back(i);
      if (i == 0) name = own_thread_name();
      done.arrive();
    });
  }
  done.wait(50);
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  EXPECT_EQ(name, "jobs-0");
}

TEST(NamedPoolTest, JobsRunAtOnceOnEveryThread) {
  constexpr size_t kThreads = 4;
  NamedPool pool("wide", kThreads);
  // Each job waits until all have started: this ends only if the jobs run
  // on distinct threads at the same time.
  Latch started, done;
  std::mutex mu;
  std::set<std::string> names;  // protected by mu
  for (size_t i = 0; i < kThreads; ++i) {
    pool.submit([&] {
      {
        std::lock_guard lock(mu);
        names.insert(own_thread_name());
      }
      started.arrive();
      started.wait(kThreads);
      done.arrive();
    });
  }
  done.wait(kThreads);
  EXPECT_EQ(names, (std::set<std::string>{"wide-0", "wide-1", "wide-2", "wide-3"}));
}

TEST(RwLockedTest, ReadersShareTheLockAndWritersChangeTheValue) {
  RwLocked<std::vector<int>> v(std::vector<int>{1});
  v.write([](std::vector<int>& x) { x.push_back(2); });
  EXPECT_EQ(v.read([](const std::vector<int>& x) { return x.size(); }), 2u);
  // Two readers inside read() at once: the second starts while the first
  // still holds the lock and waits for it.
  NamedPool pool("readers", 2);
  Latch inside, done;
  for (int i = 0; i < 2; ++i) {
    pool.submit([&] {
      v.read([&](const std::vector<int>&) {
        inside.arrive();
        inside.wait(2);
      });
      done.arrive();
    });
  }
  done.wait(2);
}

}  // namespace
}  // namespace quarvex::util
